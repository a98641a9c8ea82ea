#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "desktop/services/telemetry.h"

namespace quorbel {

namespace {

constexpr const char* kHidden = "[скрыто]";
constexpr const char* kEllipsis = "…";
constexpr std::size_t kValueLimit = 500;

const std::unordered_set<std::string>& secretKeys() {
  static const std::unordered_set<std::string> keys = {
      "token",     "access_token", "refresh_token", "upload_token",  "password",
      "secret",    "authorization", "cookie",       "set-cookie",    "apikey",
      "api_key",   "key",          "dsn",           "verifier",      "code_verifier",
      "challenge", "code_challenge", "idempotency-key"};
  return keys;
}

std::unique_ptr<icu::RegexPattern> compile(const char* source) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(source), 0, parseError, status));
  return U_SUCCESS(status) ? std::move(p) : nullptr;
}

// Compiled once and shared; a RegexPattern is safe to use from many threads,
// each with its own matcher.
const std::vector<std::unique_ptr<icu::RegexPattern>>& secretPatterns() {
  static const auto patterns = [] {
    std::vector<std::unique_ptr<icu::RegexPattern>> list;
    for (const char* source : {
             R"(eyJ[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]+\.?[A-Za-z0-9_\-]*)",
             R"((?i)bearer\s+[A-Za-z0-9_\-\.=]{8,})",
             R"([A-Za-z0-9_\-]{40,})",
         }) {
      if (auto p = compile(source)) list.push_back(std::move(p));
    }
    return list;
  }();
  return patterns;
}

// Secrets that travel inside texts the three patterns leave alone: an error
// can quote a server's body or a request address. A secret field written as
// JSON ("password": "…") or as a form or query pair (password=…) loses its
// value, an address loses its query (signatures and upload tokens live
// there), and an e-mail address is hidden whole. Each replacement is stable
// under a second pass.
struct Rewrite {
  std::unique_ptr<icu::RegexPattern> pattern;
  icu::UnicodeString replacement;
};

const std::vector<Rewrite>& textRewrites() {
  static const auto rewrites = [] {
    const std::string names =
        "token|access_token|refresh_token|upload_token|password|secret|authorization|cookie|"
        "set-cookie|apikey|api_key|key|dsn|verifier|code_verifier|challenge|code_challenge|"
        "idempotency-key";
    const std::pair<std::string, const char*> sources[] = {
        {R"re((?i)("(?:)re" + names + R"re()"\s*:\s*)(?:"(?:[^"\\]|\\.)*"|[^\s,}\]"]+))re",
         "$1\"[скрыто]\""},
        {R"re((?i)(^|[?&\s;,])()re" + names + R"re()=[^&\s;,"']+)re", "$1$2=[скрыто]"},
        {R"re((?i)\b(https?://[^\s?#"'<>]+)\?[^\s#"'<>]+)re", "$1?[скрыто]"},
        {R"re([A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)*\.[A-Za-z]{2,})re", "[скрыто]"},
    };
    std::vector<Rewrite> list;
    for (const auto& [source, replacement] : sources) {
      if (auto p = compile(source.c_str())) {
        list.push_back({std::move(p), icu::UnicodeString::fromUTF8(replacement)});
      }
    }
    return list;
  }();
  return rewrites;
}

std::string homeFolder() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env && *env) {
    home = env;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // A home of "/" would turn every path separator into "~".
  if (home == "/") home.clear();
  return home;
}

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, from)) {
    out.append(text, from, at - from);
    out += with;
    from = at + what.size();
  }
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text.swap(out);
}

// Cuts `text` to `limit` grapheme clusters; false when it already fits.
bool truncateClusters(icu::UnicodeString& text, std::size_t limit) {
  if (static_cast<std::size_t>(text.length()) <= limit) return false;  // clusters ≤ code units
  static const std::unique_ptr<icu::BreakIterator> prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(it) : nullptr;
  }();
  std::unique_ptr<icu::BreakIterator> it(prototype ? prototype->clone() : nullptr);
  if (!it) {
    // Without break rules, cut on code points rather than not at all.
    const int32_t end = text.moveIndex32(0, static_cast<int32_t>(limit));
    if (end >= text.length()) return false;
    text.truncate(end);
    return true;
  }
  it->setText(text);
  int32_t boundary = it->first();
  for (std::size_t n = 0; n < limit && boundary != icu::BreakIterator::DONE; ++n) {
    boundary = it->next();
  }
  if (boundary == icu::BreakIterator::DONE || boundary >= text.length()) return false;
  text.truncate(boundary);
  return true;
}

nlohmann::json redactValue(const nlohmann::json& value);

nlohmann::json redactObject(const nlohmann::json& object) {
  nlohmann::json out = nlohmann::json::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::string lowered = it.key();
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out[it.key()] = secretKeys().count(lowered) ? nlohmann::json(kHidden) : redactValue(*it);
  }
  return out;
}

nlohmann::json redactValue(const nlohmann::json& value) {
  if (value.is_string()) return Telemetry::sanitize(value.get_ref<const std::string&>(), kValueLimit);
  if (value.is_object()) return redactObject(value);
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(redactValue(element));
    return out;
  }
  return value;
}

}  // namespace

std::string Telemetry::sanitize(std::string_view text, std::size_t limit) {
  try {
    std::string plain(text);
    replaceAll(plain, homeFolder(), "~");
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(plain);
    const icu::UnicodeString hidden = icu::UnicodeString::fromUTF8(kHidden);
    for (const auto& pattern : secretPatterns()) {
      UErrorCode status = U_ZERO_ERROR;
      std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(u, status));
      if (U_FAILURE(status) || !matcher) continue;
      icu::UnicodeString replaced = matcher->replaceAll(hidden, status);
      if (U_SUCCESS(status)) u = replaced;
    }
    for (const auto& rewrite : textRewrites()) {
      UErrorCode status = U_ZERO_ERROR;
      std::unique_ptr<icu::RegexMatcher> matcher(rewrite.pattern->matcher(u, status));
      if (U_FAILURE(status) || !matcher) continue;
      icu::UnicodeString replaced = matcher->replaceAll(rewrite.replacement, status);
      if (U_SUCCESS(status)) u = replaced;
    }
    if (truncateClusters(u, limit)) u += icu::UnicodeString::fromUTF8(kEllipsis);
    std::string out;
    u.toUTF8String(out);
    return out;
  } catch (...) {
    // Nothing unscrubbed may leave: on failure the text is withheld whole.
    return kHidden;
  }
}

Telemetry::Extra Telemetry::redact(const Extra& dictionary) {
  try {
    return dictionary.is_object() ? redactObject(dictionary) : redactValue(dictionary);
  } catch (...) {
    return Extra::object();
  }
}

Telemetry::Extra Telemetry::scrubBreadcrumb(Extra breadcrumb) {
  try {
    if (!breadcrumb.is_object()) return breadcrumb;
    if (auto it = breadcrumb.find("data"); it != breadcrumb.end() && it->is_object()) {
      *it = redact(*it);
    }
    if (auto it = breadcrumb.find("message"); it != breadcrumb.end() && it->is_string()) {
      *it = sanitize(it->get_ref<const std::string&>(), kValueLimit);
    }
  } catch (...) {
  }
  return breadcrumb;
}

Telemetry::Extra Telemetry::scrubEvent(Extra event) {
  try {
    if (!event.is_object()) return event;
    if (auto it = event.find("extra"); it != event.end() && it->is_object()) *it = redact(*it);
    if (auto request = event.find("request"); request != event.end() && request->is_object()) {
      if (auto headers = request->find("headers"); headers != request->end() && headers->is_object()) {
        nlohmann::json clean = nlohmann::json::object();
        const nlohmann::json redacted = redact(*headers);
        for (auto& [name, value] : redacted.items()) {
          clean[name] = value.is_string() ? value.get<std::string>() : value.dump();
        }
        *headers = std::move(clean);
      }
    }
    if (auto contexts = event.find("contexts"); contexts != event.end() && contexts->is_object()) {
      for (auto& [name, section] : contexts->items()) {
        if (section.is_object()) section = redact(section);
      }
    }
    if (auto message = event.find("message"); message != event.end()) {
      std::string formatted;
      if (message->is_string()) {
        formatted = message->get<std::string>();
      } else if (message->is_object()) {
        if (auto f = message->find("formatted"); f != message->end() && f->is_string()) {
          formatted = f->get<std::string>();
        } else if (auto m = message->find("message"); m != message->end() && m->is_string()) {
          formatted = m->get<std::string>();
        }
      }
      *message = nlohmann::json{{"formatted", sanitize(formatted, kValueLimit)}};
    }
    if (auto crumbs = event.find("breadcrumbs"); crumbs != event.end()) {
      nlohmann::json* list = crumbs->is_object() && crumbs->contains("values")
                                 ? &(*crumbs)["values"]
                                 : &*crumbs;
      if (list->is_array()) {
        for (auto& crumb : *list) crumb = scrubBreadcrumb(std::move(crumb));
      }
    }
  } catch (...) {
  }
  return event;
}

}  // namespace quorbel
