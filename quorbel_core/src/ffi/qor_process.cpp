// Process-wide parts of the C interface: the panic hook and string release.
#include <cstdlib>

#include "ffi/panic.h"
#include "quorbel/qor.h"

extern "C" {

void qor_set_panic_handler(QorPanicHandler handler) { quorbel::core::setPanicHandler(handler); }

void qor_string_free(char* s) { std::free(s); }

}  // extern "C"
