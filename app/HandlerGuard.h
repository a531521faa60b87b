// How event handlers run: whatever escapes one goes to the default error box, never to Qt.
#pragma once

#include <exception>
#include <stdexcept>

namespace kelvo::app {

// Raised to leave a handler without any message.
class EAbort : public std::exception {
public:
    const char* what() const noexcept override { return "Operation aborted"; }
};

// The application's default error box for an exception that left a handler; never throws.
void ShowHandlerError(const std::exception& e) noexcept;

// Runs an event handler; an EAbort is dropped, any other failure is shown in the default error box.
template <class F>
void Handle(F&& handler) noexcept {
    try {
        handler();
    } catch (const EAbort&) {
    } catch (const std::exception& e) {
        ShowHandlerError(e);
    } catch (...) {
        ShowHandlerError(std::runtime_error("Unknown error"));
    }
}

// Runs a group of steps that may fail; the first failure ends the group and is dropped.
template <class F>
void GuardedGroup(F&& steps) noexcept {
    try {
        steps();
    } catch (...) {
    }
}

}  // namespace kelvo::app
