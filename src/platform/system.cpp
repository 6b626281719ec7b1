#include "platform/system.hpp"

#include "platform/env.hpp"
#include "platform/utf8.hpp"

namespace vell::platform {

std::string machine_name() {
    // COMPUTERNAME is Windows' own name for the machine; set on another system, the user chose it.
    if (auto name = env_var("COMPUTERNAME"); name && !name->empty()) return *name;
    if (auto host = host_name()) {
        const auto valid = is_valid_utf8(*host) ? *host : decode_utf8_lossy(*host);
        auto text = trim_unicode_whitespace(valid);
        if (!text.empty()) return std::string(text);
    }
    return "unknown";
}

}  // namespace vell::platform
