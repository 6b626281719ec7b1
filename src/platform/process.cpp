#include "platform/process.hpp"

#include <string_view>

namespace vell::platform {

namespace {

bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

}  // namespace

std::optional<ProcessError> refuse_unpassable(const ProcessRequest& request) {
    bool cut = has_nul(request.program);
    for (const auto& arg : request.args) cut = cut || has_nul(arg);
    for (const auto& [name, value] : request.env) {
        cut = cut || has_nul(name) || (value && has_nul(*value));
    }
    if (!cut) return std::nullopt;
    return ProcessError{ProcessErrorKind::Io, std::make_error_code(std::errc::invalid_argument)};
}

}  // namespace vell::platform
