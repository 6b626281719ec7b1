#include "vell/completion.hpp"

#include <algorithm>
#include <sstream>

#include "common/vellery/home.hpp"
#include "vell/cli.hpp"

namespace vell::cli {

namespace {

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::istringstream in{std::string(text)};
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

bool names_a_value(std::string_view token) {
    return !token.empty() && token.front() >= 'A' && token.front() <= 'Z';
}

// One alternative of a usage line, "vell" and the command first.
CompletionForm form_of(const std::vector<std::string>& tokens, bool has_words) {
    CompletionForm form;
    form.command = tokens.size() > 1 ? tokens[1] : "";
    for (std::size_t i = 2; i < tokens.size(); ++i) {
        std::string token = tokens[i];
        const bool closes = token.ends_with(']');
        std::erase(token, '[');
        std::erase(token, ']');
        if (token.empty() || token == "--") continue;
        if (token.starts_with('-')) {
            form.options.push_back(token);
            if (!closes && i + 1 < tokens.size() && names_a_value(tokens[i + 1])) {
                form.valued_options.push_back(token);
                if (std::string_view(tokens[i + 1]).starts_with("ID")) {
                    form.id_options.push_back(token);
                }
                ++i;
            }
            continue;
        }
        if (has_words && form.word.empty() && i == 2) {
            form.word = token;
            continue;
        }
        form.positionals.push_back(token);
    }
    return form;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

// The agents' directory as the home's rule finds it on POSIX systems, in shell words.
std::string agents_dir_words() {
    return "${" + std::string(vellery::HOME_ENV) + ":-${XDG_DATA_HOME:-$HOME/.local/share}/" +
           std::string(vellery::DEFAULT_HOME_NAME) + "}/psyches/tracked/agents";
}

std::string case_key(const CompletionForm& form) {
    return form.word.empty() ? form.command : form.command + " " + form.word;
}

// The commands with words of their own ("sync status"), with those words.
std::vector<std::pair<std::string, std::vector<std::string>>> command_words(
    const std::vector<CompletionForm>& forms) {
    std::vector<std::pair<std::string, std::vector<std::string>>> result;
    for (const auto& form : forms) {
        if (form.word.empty()) continue;
        auto found = std::ranges::find(result, form.command,
                                       &std::pair<std::string, std::vector<std::string>>::first);
        if (found == result.end()) {
            result.emplace_back(form.command, std::vector<std::string>{});
            found = std::prev(result.end());
        }
        found->second.push_back(form.word);
    }
    return result;
}

// The part both shells share: for each form, the options, the valued options, the options that
// take an id and the kinds of positionals, set as shell variables in one "case".
std::string form_cases(const std::vector<CompletionForm>& forms, std::string_view indent) {
    std::string text;
    const std::string in(indent);
    for (const auto& form : forms) {
        auto options = form.options;
        options.emplace_back("--help");
        text += in + "'" + case_key(form) + "')\n";
        text += in + "    options='" + joined(options) + "' valued='" +
                joined(form.valued_options) + "' id_options='" + joined(form.id_options) +
                "' kinds='" + joined(form.positionals) + "' ;;\n";
    }
    return text;
}

std::string words_cases(const std::vector<CompletionForm>& forms, std::string_view indent) {
    std::string text;
    for (const auto& [command, words] : command_words(forms)) {
        text +=
            std::string(indent) + "'" + command + "') command_words='" + joined(words) + "' ;;\n";
    }
    return text;
}

// The scripts, the table's parts in the places marked "@NAME@". Both find the command's form from
// the words typed before the cursor, skipping options and their values, then offer the options
// after a "-", the agents' ids where the form says ID (or after an option whose value is an ID),
// files for FILE, the commands for COMMAND, and the alternatives of "bash|zsh".
constexpr std::string_view BASH_SCRIPT =
    R"SH(# bash completion for vell, made by "vell completion bash" from its help.

_vell_agents() {
    local dir
    for dir in "@AGENTS@"/*/; do
        [[ -e ${dir}.git ]] || continue
        dir=${dir%/}
        printf '%s\n' "${dir##*/}"
    done
}

_vell() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands='@COMMANDS@'
    COMPREPLY=()
    if ((COMP_CWORD == 1)); then
        mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
        return
    fi
    # Every option that takes a value, whatever the form: the value is skipped before the form
    # is known.
    local valued_all='@VALUED@'
    local command=${COMP_WORDS[1]} command_words=
    case $command in
@WORDS@    esac
    # The arguments before the cursor that are no option, nor an option's value.
    local -a given=()
    local i word ended=
    for ((i = 2; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ -z $ended && $word == -- ]]; then
            ended=1
        elif [[ -z $ended && $word == -* ]]; then
            [[ $word != *=* && " $valued_all " == *" $word "* ]] && ((i++))
        else
            given+=("$word")
        fi
    done
    local key=$command n=${#given[@]}
    if [[ -n $command_words ]]; then
        if ((n == 0)) && [[ $cur != -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "$command_words" -- "$cur")
            return
        fi
        key="$command ${given[0]}"
        ((n > 0)) && ((n--))
    fi
    local options= valued= id_options= kinds=
    case $key in
@FORMS@    esac
    if [[ " $id_options " == *" $prev "* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(_vell_agents)" -- "$cur")
        return
    fi
    [[ " $valued " == *" $prev "* ]] && return
    if [[ -z $ended && $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        return
    fi
    local -a kind_list
    read -ra kind_list <<<"$kinds"
    local kind=${kind_list[n]}
    if [[ -z $kind && ${kind_list[-1]:-} == *... ]]; then
        kind=${kind_list[-1]}
    fi
    kind=${kind//[][.]/}
    case $kind in
        ID) mapfile -t COMPREPLY < <(compgen -W "$(_vell_agents)" -- "$cur") ;;
        FILE) mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
        COMMAND) mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur") ;;
        *'|'*) mapfile -t COMPREPLY < <(compgen -W "${kind//|/ }" -- "$cur") ;;
    esac
}

complete -o default -F _vell vell
)SH";

constexpr std::string_view ZSH_SCRIPT = R"SH(#compdef vell
# zsh completion for vell, made by "vell completion zsh" from its help.

_vell_agents() {
    local dir
    local -a ids
    for dir in "@AGENTS@"/*(N/); do
        [[ -e $dir/.git ]] && ids+=("${dir:t}")
    done
    compadd -a ids
}

_vell() {
    local commands='@COMMANDS@'
    if ((CURRENT == 2)); then
        compadd -- ${=commands}
        return
    fi
    local valued_all='@VALUED@'
    local command=${words[2]} command_words=
    case $command in
@WORDS@    esac
    local -a given
    local i word ended= cur=${words[CURRENT]} prev=${words[CURRENT - 1]}
    for ((i = 3; i < CURRENT; i++)); do
        word=${words[i]}
        if [[ -z $ended && $word == -- ]]; then
            ended=1
        elif [[ -z $ended && $word == -* ]]; then
            [[ $word != *=* && " $valued_all " == *" $word "* ]] && ((i++))
        else
            given+=("$word")
        fi
    done
    local key=$command n=${#given}
    if [[ -n $command_words ]]; then
        if ((n == 0)) && [[ $cur != -* ]]; then
            compadd -- ${=command_words}
            return
        fi
        key="$command ${given[1]}"
        ((n > 0)) && ((n--))
    fi
    local options= valued= id_options= kinds=
    case $key in
@FORMS@    esac
    if [[ " $id_options " == *" $prev "* ]]; then
        _vell_agents
        return
    fi
    [[ " $valued " == *" $prev "* ]] && return
    if [[ -z $ended && $cur == -* ]]; then
        compadd -- ${=options}
        return
    fi
    local -a kind_list
    kind_list=(${=kinds})
    local kind=${kind_list[n + 1]}
    if [[ -z $kind && ${kind_list[-1]} == *... ]]; then
        kind=${kind_list[-1]}
    fi
    kind=${kind//[\[\].]/}
    case $kind in
        ID) _vell_agents ;;
        FILE) _files ;;
        COMMAND) compadd -- ${=commands} ;;
        *'|'*) compadd -- ${(s:|:)kind} ;;
    esac
}

_vell "$@"
)SH";

std::string filled(std::string_view text, std::string_view name, std::string_view value) {
    std::string out(text);
    const std::string mark = "@" + std::string(name) + "@";
    for (auto at = out.find(mark); at != std::string::npos;
         at = out.find(mark, at + value.size())) {
        out.replace(at, mark.size(), value);
    }
    return out;
}

std::string script_from(std::string_view shape, std::string_view indent) {
    const auto forms = completion_forms();
    std::vector<std::string> valued_all;
    for (const auto& form : forms) {
        for (const auto& option : form.valued_options) {
            if (std::ranges::find(valued_all, option) == valued_all.end()) {
                valued_all.push_back(option);
            }
        }
    }
    std::string text = filled(shape, "AGENTS", agents_dir_words());
    text = filled(text, "COMMANDS", joined(completion_commands()));
    text = filled(text, "WORDS", words_cases(forms, indent));
    text = filled(text, "FORMS", form_cases(forms, indent));
    text = filled(text, "VALUED", joined(valued_all));
    return text;
}

}  // namespace

std::vector<CompletionForm> completion_forms() {
    std::vector<CompletionForm> forms;
    for (const auto& entry : synopses()) {
        const auto lines = std::ranges::count(synopses(), entry.command, &Synopsis::command);
        std::vector<std::string> alternative;
        const auto close = [&] {
            if (alternative.size() > 1) forms.push_back(form_of(alternative, lines > 1));
            alternative.clear();
        };
        for (auto& token : words_of(entry.usage)) {
            if (token == "|") {
                close();
            } else {
                alternative.push_back(std::move(token));
            }
        }
        close();
    }
    return forms;
}

std::vector<std::string> completion_commands() {
    std::vector<std::string> commands;
    for (const auto& form : completion_forms()) {
        if (std::ranges::find(commands, form.command) == commands.end()) {
            commands.push_back(form.command);
        }
    }
    return commands;
}

std::expected<std::string, std::string> completion_script(std::string_view shell) {
    constexpr std::string_view INDENT = "        ";
    if (shell == "bash") return script_from(BASH_SCRIPT, INDENT);
    if (shell == "zsh") return script_from(ZSH_SCRIPT, INDENT);
    return std::unexpected("no completion script for '" + std::string(shell) +
                           "'; choose bash or zsh");
}

}  // namespace vell::cli
