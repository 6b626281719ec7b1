#include "platform/env.hpp"

namespace vell::platform {

std::string_view describe(EnvError error) {
    switch (error) {
        case EnvError::NotPresent:
            return "environment variable not present";
        case EnvError::NotUnicode:
            return "environment variable is not valid Unicode";
    }
    return "environment variable unusable";
}

}  // namespace vell::platform
