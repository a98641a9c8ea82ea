#include "desktop/capture/capture_error.h"

namespace quorbel {

const char* CaptureError::description(Case which) noexcept {
  switch (which) {
    case Case::tapCreateFailed:
      return "не удалось создать process tap (нужна macOS 14.4+)";
    case Case::noDefaultOutput:
      return "нет устройства вывода по умолчанию";
    case Case::aggregateCreateFailed:
      return "не удалось создать агрегатное устройство (микрофон + tap)";
    case Case::writerCreateFailed:
      return "не удалось открыть файл записи";
    case Case::ioProcCreateFailed:
      return "не удалось создать IOProc на агрегате";
    case Case::deviceStartFailed:
      return "не удалось запустить агрегатное устройство";
  }
  return "";
}

}  // namespace quorbel
