#include "HandlerGuard.h"

#include "Application.h"

namespace kelvo::app {

void ShowHandlerError(const std::exception& e) noexcept {
    try {
        Application::Instance().ShowException(e);
    } catch (...) {
        // A box that cannot be shown leaves nothing else to tell.
    }
}

}  // namespace kelvo::app
