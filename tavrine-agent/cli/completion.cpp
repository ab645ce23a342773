#include "tavrine-agent/cli/completion.hpp"

#include <fmt/format.h>

#include <functional>

namespace tavrine_agent::cli {
namespace {

struct Option {
  std::string long_name;  // without "--"
  char short_name = 0;
  bool takes_value = false;
  bool path = false;
  std::string help;
};

// One command of the grammar, as the scripts see it.
struct Node {
  std::string path;  // "tavrine network add"
  std::vector<std::pair<std::string, std::string>> subs;
  std::vector<Option> options;
  bool positional = false;
  bool positional_path = false;
};

void collect(const CommandDef& cmd, const std::string& path, std::vector<Node>& out) {
  Node n;
  n.path = path;
  for (const auto& s : cmd.subcommands) n.subs.emplace_back(s.name, s.about);
  for (const auto& a : cmd.args) {
    if (a.positional()) {
      n.positional = true;
      n.positional_path = n.positional_path || a.kind == ValueKind::Path;
      continue;
    }
    n.options.push_back(
        Option{a.long_name, a.short_name, a.takes_value(), a.kind == ValueKind::Path, a.help});
  }
  out.push_back(std::move(n));
  for (const auto& s : cmd.subcommands) {
    if (!s.is_help_command) collect(s, path + " " + s.name, out);
  }
}

std::vector<std::string> option_words(const Option& o) {
  std::vector<std::string> w;
  if (!o.long_name.empty()) w.push_back("--" + o.long_name);
  if (o.short_name) w.push_back(std::string("-") + o.short_name);
  return w;
}

// Single-quoted for shells where a quote is written by closing, escaping and reopening (sh).
std::string sh_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Single-quoted where a quote inside is doubled (elvish, PowerShell).
std::string doubled_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// fish: single quotes with backslash escapes for quote and backslash.
std::string fish_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string join(const std::vector<std::string>& words, std::string_view sep = " ") {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}

// The word lists every script works from: for each command path, its nested commands, its
// options, the options that take a value and those whose value is a path.
struct Tables {
  std::vector<Node> nodes;
  std::vector<std::string> subs(const Node& n) const {
    std::vector<std::string> w;
    for (const auto& s : n.subs) w.push_back(s.first);
    return w;
  }
  std::vector<std::string> opts(const Node& n) const {
    std::vector<std::string> w;
    for (const auto& o : n.options) {
      for (auto& x : option_words(o)) w.push_back(std::move(x));
    }
    return w;
  }
  std::vector<std::string> value_opts(const Node& n, bool only_paths) const {
    std::vector<std::string> w;
    for (const auto& o : n.options) {
      if (!o.takes_value || (only_paths && !o.path)) continue;
      for (auto& x : option_words(o)) w.push_back(std::move(x));
    }
    return w;
  }
};

std::string bash_case(const Tables& t, std::string_view fn,
                      const std::function<std::string(const Node&)>& body) {
  std::string out = fmt::format("{}() {{\n    case \"$1\" in\n", fn);
  for (const auto& n : t.nodes) {
    out += fmt::format("        {}) echo {} ;;\n", sh_quote(n.path), sh_quote(body(n)));
  }
  out += "    esac\n}\n\n";
  return out;
}

std::string bash(const Tables& t, std::string_view bin) {
  std::string p = fmt::format("__{}", bin);
  std::string out = fmt::format("# bash completion for {}\n\n", bin);
  out += bash_case(t, p + "_subcommands", [&](const Node& n) { return join(t.subs(n)); });
  out += bash_case(t, p + "_options", [&](const Node& n) { return join(t.opts(n)); });
  out += bash_case(t, p + "_value_options",
                   [&](const Node& n) { return join(t.value_opts(n, false)); });
  out +=
      bash_case(t, p + "_path_options", [&](const Node& n) { return join(t.value_opts(n, true)); });
  out += bash_case(t, p + "_positional", [&](const Node& n) {
    return n.positional ? (n.positional_path ? "path" : "text") : "";
  });
  out += fmt::format(R"SH(__{0}_has() {{
    local w
    for w in $1; do
        [[ "$w" == "$2" ]] && return 0
    done
    return 1
}}

_{0}() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}"
    local path="{0}" w i skip=0 last_option=""
    for ((i = 1; i < COMP_CWORD; i++)); do
        w="${{COMP_WORDS[i]}}"
        if ((skip)); then
            skip=0
            continue
        fi
        if [[ "$w" == -* ]]; then
            if [[ "$w" != *=* ]] && __{0}_has "$(__{0}_value_options "$path")" "$w"; then
                skip=1
                last_option="$w"
            fi
            continue
        fi
        if __{0}_has "$(__{0}_subcommands "$path")" "$w"; then
            path="$path $w"
        fi
    done
    COMPREPLY=()
    if ((skip)); then
        if __{0}_has "$(__{0}_path_options "$path")" "$last_option"; then
            COMPREPLY=($(compgen -f -- "$cur"))
        fi
        return 0
    fi
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$(__{0}_options "$path")" -- "$cur"))
        return 0
    fi
    COMPREPLY=($(compgen -W "$(__{0}_subcommands "$path")" -- "$cur"))
    if [[ "$(__{0}_positional "$path")" == path ]]; then
        COMPREPLY+=($(compgen -f -- "$cur"))
    fi
    return 0
}}

complete -F _{0} -o bashdefault -o default {0}
)SH",
                     bin);
  return out;
}

std::string zsh(const Tables& t, std::string_view bin) {
  std::string out = fmt::format("#compdef {}\n\n", bin);
  auto table = [&](std::string_view name, const std::function<std::string(const Node&)>& body) {
    out += fmt::format("typeset -gA _{}_{}\n_{}_{}=(\n", bin, name, bin, name);
    for (const auto& n : t.nodes)
      out += fmt::format("    {} {}\n", sh_quote(n.path), sh_quote(body(n)));
    out += ")\n\n";
  };
  table("subcommands", [&](const Node& n) { return join(t.subs(n)); });
  table("options", [&](const Node& n) { return join(t.opts(n)); });
  table("value_options", [&](const Node& n) { return join(t.value_opts(n, false)); });
  table("path_options", [&](const Node& n) { return join(t.value_opts(n, true)); });
  table("positional",
        [&](const Node& n) { return n.positional ? (n.positional_path ? "path" : "text") : ""; });
  // Descriptions: "<path> <name>" -> about / help.
  out += fmt::format("typeset -gA _{}_descriptions\n_{}_descriptions=(\n", bin, bin);
  for (const auto& n : t.nodes) {
    for (const auto& s : n.subs) {
      out += fmt::format("    {} {}\n", sh_quote(n.path + " " + s.first), sh_quote(s.second));
    }
    for (const auto& o : n.options) {
      for (const auto& w : option_words(o)) {
        out += fmt::format("    {} {}\n", sh_quote(n.path + " " + w), sh_quote(o.help));
      }
    }
  }
  out += ")\n\n";
  out += fmt::format(R"SH(_{0}() {{
    local cmdpath="{0}" w last_option="" cur="${{words[CURRENT]}}"
    local -i i skip=0
    for ((i = 2; i < CURRENT; i++)); do
        w="${{words[i]}}"
        if (( skip )); then
            skip=0
            continue
        fi
        if [[ "$w" == -* ]]; then
            if [[ "$w" != *=* && " ${{_{0}_value_options[$cmdpath]}} " == *" $w "* ]]; then
                skip=1
                last_option="$w"
            fi
            continue
        fi
        if [[ " ${{_{0}_subcommands[$cmdpath]}} " == *" $w "* ]]; then
            cmdpath="$cmdpath $w"
        fi
    done
    if (( skip )); then
        if [[ " ${{_{0}_path_options[$cmdpath]}} " == *" $last_option "* ]]; then
            _files
        fi
        return
    fi
    local -a names descriptions
    if [[ "$cur" == -* ]]; then
        names=(${{=_{0}_options[$cmdpath]}})
    else
        names=(${{=_{0}_subcommands[$cmdpath]}})
    fi
    local name
    for name in $names; do
        descriptions+=("$name  -- ${{_{0}_descriptions[$cmdpath $name]}}")
    done
    (( ${{#names}} )) && compadd -l -d descriptions -- $names
    if [[ "$cur" != -* && "${{_{0}_positional[$cmdpath]}}" == path ]]; then
        _files
    fi
}}

if [ "$funcstack[1]" = "_{0}" ]; then
    _{0} "$@"
else
    compdef _{0} {0}
fi
)SH",
                     bin);
  return out;
}

std::string fish(const Tables& t, std::string_view bin) {
  std::string out = fmt::format("# fish completion for {}\n\n", bin);
  std::vector<std::string> commands, values;
  for (const auto& n : t.nodes) {
    commands.push_back(fish_quote(n.path));
    for (const auto& w : t.value_opts(n, false)) values.push_back(fish_quote(n.path + " " + w));
  }
  out += fmt::format("set -g __{0}_commands {1}\nset -g __{0}_value_options {2}\n\n", bin,
                     join(commands), join(values));
  out += fmt::format(R"SH(function __{0}_path
    set -l tokens (commandline -opc)
    set -l path {0}
    set -l skip 0
    for w in $tokens[2..-1]
        if test $skip -eq 1
            set skip 0
            continue
        end
        if string match -q -- '-*' $w
            if not string match -q -- '*=*' $w; and contains -- "$path $w" $__{0}_value_options
                set skip 1
            end
            continue
        end
        if contains -- "$path $w" $__{0}_commands
            set path "$path $w"
        end
    end
    echo $path
end

function __{0}_at
    test (__{0}_path) = "$argv[1]"
end

complete -c {0} -f
)SH",
                     bin);
  for (const auto& n : t.nodes) {
    std::string cond = fish_quote(fmt::format("__{}_at {}", bin, sh_quote(n.path)));
    for (const auto& s : n.subs) {
      out += fmt::format("complete -c {} -n {} -a {} -d {}\n", bin, cond, fish_quote(s.first),
                         fish_quote(s.second));
    }
    for (const auto& o : n.options) {
      std::string flags;
      if (!o.long_name.empty()) flags += " -l " + o.long_name;
      if (o.short_name) flags += std::string(" -s ") + o.short_name;
      if (o.takes_value) flags += o.path ? " -r -F" : " -x";
      out += fmt::format("complete -c {} -n {}{} -d {}\n", bin, cond, flags, fish_quote(o.help));
    }
    if (n.positional_path) out += fmt::format("complete -c {} -n {} -F\n", bin, cond);
  }
  return out;
}

std::string elvish(const Tables& t, std::string_view bin) {
  auto list = [](const std::vector<std::string>& words) {
    std::vector<std::string> q;
    for (const auto& w : words) q.push_back(doubled_quote(w));
    return "[" + join(q) + "]";
  };
  auto map = [&](const std::function<std::vector<std::string>(const Node&)>& f) {
    std::string out = "[\n";
    for (const auto& n : t.nodes)
      out += fmt::format("        &{}= {}\n", doubled_quote(n.path), list(f(n)));
    return out + "    ]";
  };
  std::string out = fmt::format("# elvish completion for {}\n\nuse str\n\n", bin);
  out +=
      fmt::format("var {}-subcommands = {}\n", bin, map([&](const Node& n) { return t.subs(n); }));
  out += fmt::format("var {}-options = {}\n", bin, map([&](const Node& n) { return t.opts(n); }));
  out += fmt::format("var {}-value-options = {}\n\n", bin,
                     map([&](const Node& n) { return t.value_opts(n, false); }));
  out += fmt::format(R"SH(set edit:completion:arg-completer[{0}] = {{|@words|
    var path = '{0}'
    var skip = $false
    for w $words[1..-1] {{
        if $skip {{
            set skip = $false
            continue
        }}
        if (str:has-prefix $w -) {{
            if (and (not (str:contains $w =)) (has-value ${0}-value-options[$path] $w)) {{
                set skip = $true
            }}
            continue
        }}
        if (has-value ${0}-subcommands[$path] $w) {{
            set path = $path' '$w
        }}
    }}
    if $skip {{
        edit:complete-filename $words[-1]
        return
    }}
    if (str:has-prefix $words[-1] -) {{
        all ${0}-options[$path]
    }} else {{
        all ${0}-subcommands[$path]
    }}
}}
)SH",
                     bin);
  return out;
}

std::string powershell(const Tables& t, std::string_view bin) {
  std::string out = fmt::format(R"SH(using namespace System.Management.Automation
using namespace System.Management.Automation.Language

Register-ArgumentCompleter -Native -CommandName '{0}' -ScriptBlock {{
    param($wordToComplete, $commandAst, $cursorPosition)

    $subcommands = @{{
)SH",
                                bin);
  for (const auto& n : t.nodes) {
    std::vector<std::string> pairs;
    for (const auto& s : n.subs) {
      pairs.push_back(fmt::format("@({}, {})", doubled_quote(s.first), doubled_quote(s.second)));
    }
    out += fmt::format("        {} = @({})\n", doubled_quote(n.path), join(pairs, ", "));
  }
  out += "    }\n    $options = @{\n";
  for (const auto& n : t.nodes) {
    std::vector<std::string> pairs;
    for (const auto& o : n.options) {
      for (const auto& w : option_words(o)) {
        pairs.push_back(fmt::format("@({}, {})", doubled_quote(w), doubled_quote(o.help)));
      }
    }
    out += fmt::format("        {} = @({})\n", doubled_quote(n.path), join(pairs, ", "));
  }
  out += "    }\n    $valueOptions = @{\n";
  for (const auto& n : t.nodes) {
    std::vector<std::string> q;
    for (const auto& w : t.value_opts(n, false)) q.push_back(doubled_quote(w));
    out += fmt::format("        {} = @({})\n", doubled_quote(n.path), join(q, ", "));
  }
  out += fmt::format(R"SH(    }}

    $path = '{0}'
    $skip = $false
    $elements = $commandAst.CommandElements
    for ($i = 1; $i -lt $elements.Count; $i++) {{
        $element = $elements[$i]
        if ($element.Extent.StartOffset -ge $cursorPosition) {{ break }}
        if ($element.Extent.EndOffset -ge $cursorPosition -and $element.Extent.Text -eq $wordToComplete) {{ break }}
        $word = $element.Extent.Text
        if ($skip) {{ $skip = $false; continue }}
        if ($word.StartsWith('-')) {{
            if (-not $word.Contains('=') -and $valueOptions[$path] -contains $word) {{ $skip = $true }}
            continue
        }}
        foreach ($sub in $subcommands[$path]) {{
            if ($sub[0] -eq $word) {{ $path = $path + ' ' + $word; break }}
        }}
    }}
    if ($skip) {{ return }}
    $candidates = if ($wordToComplete.StartsWith('-')) {{ $options[$path] }} else {{ $subcommands[$path] }}
    $candidates | Where-Object {{ $_[0] -like "$wordToComplete*" }} | ForEach-Object {{
        [CompletionResult]::new($_[0], $_[0], [CompletionResultType]::ParameterName, $_[1])
    }}
}}
)SH",
                     bin);
  return out;
}

}  // namespace

std::string generate_completion(CompletionShell shell, const CommandDef& root,
                                std::string_view bin_name) {
  Tables t;
  collect(root, std::string(bin_name), t.nodes);
  switch (shell) {
    case CompletionShell::Bash:
      return bash(t, bin_name);
    case CompletionShell::Zsh:
      return zsh(t, bin_name);
    case CompletionShell::Fish:
      return fish(t, bin_name);
    case CompletionShell::Elvish:
      return elvish(t, bin_name);
    case CompletionShell::PowerShell:
      return powershell(t, bin_name);
  }
  return {};
}

}  // namespace tavrine_agent::cli
