#include "common/support/env_guard.hpp"

#include <gtest/gtest.h>

#include "platform/env.hpp"

namespace vell::test {

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (auto previous = platform::env_var(name_)) previous_ = *previous;
    auto done = value ? platform::env_set(name_, *value) : platform::env_remove(name_);
    if (!done) ADD_FAILURE() << "cannot change " << name_;
}

EnvGuard::~EnvGuard() {
    auto done = previous_ ? platform::env_set(name_, *previous_) : platform::env_remove(name_);
    if (!done) ADD_FAILURE() << "cannot restore " << name_;
}

}  // namespace vell::test
