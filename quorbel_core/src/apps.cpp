#include "apps.h"

#include <algorithm>
#include <array>
#include <string>

#include "browsers.h"
#include "text.h"

namespace quorbel::core {

namespace {

// Recorders, audio and music tools, screen recorders, dictation, voice and
// AI assistants: they hold the microphone but never hold a call.
constexpr std::array<std::string_view, 73> kNotCall = {
    "obsproject", "obs-studio", "streamlabs", "screenflow", "camtasia",
    "quicktimeplayer", "com.apple.logic", "garageband", "com.apple.voicememos",
    "audiohijack", "loopback", "wondershare", "descript", "ableton", "reaper",
    "flstudio", "image-line", "steinberg", "cubase", "nuendo", "protools",
    "presonus", "studioone", "bitwig", "renoise", "ardour", "mixbus", "cakewalk",
    "samplitude", "adobe.audition", "izotope", "melodyne", "serato",
    "native-instruments", "maschine", "traktor", "djay", "rekordbox", "obs64",
    "obs32", "audacity", "voicemeeter", "bandicam", "gamebar", "soundrec",
    "screenrec", "fraps", "nvidia share", "corespeech", "apple.assistant",
    "assistantd", "assistant_service", "apple.siri", "siriactionsd",
    "siriknowledged", "siriinference", "speechrecognition", "speech.recognition",
    "voicecontrol", "voicebanking", "dictation", "voiceaccess", "ctfmon",
    "textinputhost", "sapisvr", "speechruntime", "cortana", "com.anthropic.",
    "claude.exe", "com.openai.chat", "chatgpt", "ai.perplexity.mac",
    "perplexity.exe"};

constexpr std::array<std::string_view, 23> kCall = {
    "zoom", "webex", "cisco.webex", "jabber", "teams", "microsoft.teams",
    "gotomeeting", "goto.", "bluejeans", "ringcentral", "zoiper", "jitsi",
    "chime", "dialpad", "aircall", "linphone", "facetime", "callservicesd",
    "avconferenced", "lync", "communicator", "skypeforbusiness",
    "skype for business"};

constexpr std::array<std::string_view, 10> kMessenger = {
    "telegram", "slack", "discord", "whatsapp", "signal",
    "viber", "skype", "line.", "wechat", "kakao"};

template <std::size_t N>
bool containsAny(std::string_view lowered, const std::array<std::string_view, N>& list) {
  return std::any_of(list.begin(), list.end(), [lowered](std::string_view entry) {
    return lowered.find(entry) != std::string_view::npos;
  });
}

}  // namespace

AppKind appKind(std::string_view name) {
  const std::string lowered = text::toLower(name);
  if (containsAny(lowered, kNotCall)) return AppKind::NotCall;
  if (containsAny(lowered, kCall)) return AppKind::Call;
  if (containsAny(lowered, kMessenger)) return AppKind::Messenger;
  return AppKind::Other;
}

AppKind appKindWithChoice(std::string_view name, Choice choice) {
  if (choice == Choice::Never) return AppKind::NotCall;
  const AppKind kind = appKind(name);
  if (choice == Choice::Record && kind == AppKind::NotCall) return AppKind::Other;
  return kind;
}

bool shouldAskApp(std::string_view name, bool decided, uint32_t asked, bool semi,
                  double recordedSecs) {
  if (decided) return false;
  // Processes without a bundle identifier carry the host's "pid:" form;
  // there is nothing stable to remember an answer under.
  if (name.starts_with("pid:")) return false;
  if (appKind(name) != AppKind::Other) return false;
  if (isBrowser(name)) return false;  // browsers are asked about by site
  if (asked > 2) return false;
  return recordedSecs >= 30.0 || semi;
}

}  // namespace quorbel::core
