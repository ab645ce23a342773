#include "tavrine-agent/cli/parser.hpp"

#include "base/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tavrine_agent::cli {
namespace {

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

bool looks_like_option(std::string_view word) {
  return word.size() > 1 && word[0] == '-';
}

ArgDef help_arg() {
  ArgDef a = flag("help", "help", "Print help", 'h');
  return a;
}

void finalize_command(CommandDef& cmd, const std::vector<ArgDef>& inherited) {
  bool done =
      std::any_of(cmd.args.begin(), cmd.args.end(), [](const ArgDef& a) { return a.id == "help"; });
  if (!done) {
    for (const auto& g : inherited) {
      if (cmd.find_arg(g.id) == nullptr) {
        ArgDef copy = g;
        copy.propagated = true;
        cmd.args.push_back(std::move(copy));
      }
    }
    cmd.args.push_back(help_arg());
    if (!cmd.subcommands.empty() && cmd.find_subcommand("help") == nullptr) {
      CommandDef help;
      help.name = "help";
      help.about = std::string(kHelpAbout);
      help.is_help_command = true;
      cmd.subcommands.push_back(std::move(help));
    }
  }
  std::vector<ArgDef> globals;
  for (const auto& a : cmd.args) {
    if (a.global) globals.push_back(a);
  }
  for (auto& sub : cmd.subcommands) {
    if (!sub.is_help_command) finalize_command(sub, globals);
  }
}

std::string arg_display(const ArgDef& a) {
  if (a.positional()) return fmt::format("<{}>", a.value_name);
  std::string s = fmt::format("--{}", a.long_name);
  if (a.long_name.empty()) s = fmt::format("-{}", a.short_name);
  if (a.takes_value()) s += fmt::format(" <{}>", a.value_name);
  return s;
}

std::string usage_of(const std::vector<const CommandDef*>& chain) {
  std::string u;
  for (const auto* c : chain) {
    if (!u.empty()) u += ' ';
    u += c->name;
  }
  const CommandDef& cmd = *chain.back();
  bool has_options = std::any_of(cmd.args.begin(), cmd.args.end(),
                                 [](const ArgDef& a) { return !a.positional(); });
  if (has_options) u += " [OPTIONS]";
  for (const auto& a : cmd.args) {
    if (!a.positional()) continue;
    bool many = a.action == ArgAction::Append;
    if (a.required) {
      u += fmt::format(" <{}>{}", a.value_name, many ? "..." : "");
    } else {
      u += fmt::format(" [{}]{}", a.value_name, many ? "..." : "");
    }
  }
  if (!cmd.subcommands.empty()) u += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return u;
}

// Help texts wrap at word boundaries to keep lines within kHelpWidth; continuation lines start
// at the help column.
constexpr std::size_t kHelpWidth = 100;

std::string wrap(std::string_view text, std::size_t indent) {
  std::size_t room = kHelpWidth > indent + 20 ? kHelpWidth - indent : 20;
  std::string out;
  std::size_t line = 0;
  while (!text.empty()) {
    auto space = text.find(' ');
    if (text.substr(0, space) == "[default:" && space != std::string_view::npos) {
      space = text.find(' ', space + 1);  // a default stays whole with its label
    }
    auto word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    if (line > 0 && line + 1 + word.size() > room) {
      out += '\n';
      out.append(indent, ' ');
      line = 0;
    } else if (line > 0) {
      out += ' ';
      ++line;
    }
    out += word;
    line += word.size();
  }
  return out;
}

std::string help_of(const std::vector<const CommandDef*>& chain) {
  const CommandDef& cmd = *chain.back();
  std::string out;
  if (!cmd.about.empty()) out += cmd.about + "\n\n";
  out += "Usage: " + usage_of(chain) + "\n";

  auto section = [&](std::string_view title,
                     const std::vector<std::pair<std::string, std::string>>& rows) {
    if (rows.empty()) return;
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.first.size());
    out += fmt::format("\n{}:\n", title);
    for (const auto& r : rows) {
      if (r.second.empty()) {
        out += fmt::format("  {}\n", r.first);
        continue;
      }
      out += fmt::format("  {:<{}}  ", r.first, width);
      out += wrap(r.second, width + 4);
      out += '\n';
    }
  };

  std::vector<std::pair<std::string, std::string>> commands, positionals, options;
  for (const auto& s : cmd.subcommands) commands.emplace_back(s.name, s.about);
  for (const auto& a : cmd.args) {
    std::string help = a.help;
    if (a.default_value && a.action != ArgAction::SetTrue) {
      help += fmt::format("{}[default: {}]", help.empty() ? "" : " ", *a.default_value);
    }
    if (a.positional()) {
      std::string name =
          fmt::format("{}{}", a.required ? "<" + a.value_name + ">" : "[" + a.value_name + "]",
                      a.action == ArgAction::Append ? "..." : "");
      positionals.emplace_back(std::move(name), std::move(help));
      continue;
    }
    std::string left = a.short_name ? fmt::format("-{}, ", a.short_name) : std::string("    ");
    left += "--" + a.long_name;
    if (a.takes_value()) left += fmt::format(" <{}>", a.value_name);
    options.emplace_back(std::move(left), std::move(help));
  }
  section("Commands", commands);
  section("Arguments", positionals);
  section("Options", options);
  return out;
}

std::string subcommand_list(const CommandDef& cmd) {
  std::string s;
  for (const auto& sub : cmd.subcommands) {
    if (!s.empty()) s += ", ";
    s += sub.name;
  }
  return s;
}

}  // namespace

const CommandDef* CommandDef::find_subcommand(std::string_view n) const {
  for (const auto& s : subcommands) {
    if (s.name == n) return &s;
  }
  return nullptr;
}

const ArgDef* CommandDef::find_arg(std::string_view id) const {
  for (const auto& a : args) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

ArgDef option(std::string id, std::string long_name, std::string value_name, std::string help) {
  ArgDef a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

ArgDef flag(std::string id, std::string long_name, std::string help, char short_name) {
  ArgDef a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.short_name = short_name;
  a.action = ArgAction::SetTrue;
  a.help = std::move(help);
  return a;
}

ArgDef positional(std::string id, std::string value_name, std::string help) {
  ArgDef a;
  a.id = std::move(id);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

void finalize(CommandDef& root) {
  finalize_command(root, {});
}

std::optional<std::string> Matches::get_one(std::string_view id) const {
  auto it = args_.find(id);
  if (it == args_.end() || it->second.values.empty()) return std::nullopt;
  return it->second.values.back();
}

std::vector<std::string> Matches::get_many(std::string_view id) const {
  auto it = args_.find(id);
  if (it == args_.end()) return {};
  return it->second.values;
}

bool Matches::get_flag(std::string_view id) const {
  auto it = args_.find(id);
  return it != args_.end() && it->second.occurrences > 0;
}

bool Matches::contains(std::string_view id) const {
  auto it = args_.find(id);
  return it != args_.end() && !it->second.values.empty();
}

bool Matches::given(std::string_view id) const {
  auto it = args_.find(id);
  if (it != args_.end() && it->second.occurrences > 0) return true;
  return sub_ && sub_->given(id);
}

std::optional<std::pair<std::string, const Matches*>> Matches::subcommand() const {
  if (!sub_name_) return std::nullopt;
  return std::make_pair(*sub_name_, sub_.get());
}

struct ParseRun {
  std::span<const std::string> args;
  std::vector<const CommandDef*> chain;
  std::vector<Matches*> levels;

  ParseExit usage_error(const std::string& message) const {
    return ParseExit{2, true,
                     fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n",
                                 message, usage_of(chain))};
  }

  ParseExit help(bool as_error) const {
    return ParseExit{as_error ? 2 : 0, as_error, help_of(chain)};
  }

  std::expected<void, ParseExit> take(const ArgDef& a, Matches& m,
                                      std::optional<std::string> value) {
    auto& slot = m.args_[a.id];
    if (a.action != ArgAction::Append && slot.occurrences > 0) {
      return std::unexpected(usage_error(
          fmt::format("the argument '{}' cannot be used multiple times", arg_display(a))));
    }
    if (a.action == ArgAction::SetTrue) {
      if (value) {
        return std::unexpected(
            usage_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                    *value, arg_display(a))));
      }
      slot.occurrences++;
      slot.values = {"true"};
      return {};
    }
    if (a.kind == ValueKind::Path && value->empty()) {
      return std::unexpected(usage_error(
          fmt::format("invalid value '' for '{}': a value is required", arg_display(a))));
    }
    if (a.kind == ValueKind::Text && !base::is_utf8(*value)) {
      return std::unexpected(usage_error(fmt::format(
          "invalid UTF-8 was detected in one or more arguments for '{}'", arg_display(a))));
    }
    slot.occurrences++;
    slot.values.push_back(std::move(*value));
    return {};
  }

  std::expected<void, ParseExit> help_command(const CommandDef& parent, std::size_t pos) {
    const CommandDef* cmd = &parent;
    for (; pos < args.size(); ++pos) {
      const CommandDef* sub = cmd->find_subcommand(args[pos]);
      if (sub == nullptr || sub->is_help_command) {
        return std::unexpected(usage_error(fmt::format("unrecognized subcommand '{}'", args[pos])));
      }
      chain.push_back(sub);
      cmd = sub;
    }
    return std::unexpected(help(false));
  }

  std::expected<void, ParseExit> level(const CommandDef& cmd, Matches& m, std::size_t pos) {
    levels.push_back(&m);
    if (cmd.arg_required_else_help && pos == args.size()) return std::unexpected(help(true));
    std::vector<const ArgDef*> positionals;
    for (const auto& a : cmd.args) {
      if (a.positional()) positionals.push_back(&a);
    }
    std::size_t next_positional = 0;
    bool only_positionals = false;

    auto value_after = [&](std::size_t& p) -> std::optional<std::string> {
      if (p + 1 < args.size() && !looks_like_option(args[p + 1])) return args[++p];
      return std::nullopt;
    };

    for (; pos < args.size(); ++pos) {
      const std::string& word = args[pos];
      if (!only_positionals && word == "--") {
        only_positionals = true;
        continue;
      }
      if (!only_positionals && word.starts_with("--")) {
        std::string_view name(word);
        name.remove_prefix(2);
        std::optional<std::string> inline_value;
        if (auto eq = name.find('='); eq != std::string_view::npos) {
          inline_value = std::string(name.substr(eq + 1));
          name = name.substr(0, eq);
        }
        const ArgDef* a = nullptr;
        for (const auto& c : cmd.args) {
          if (!c.positional() && c.long_name == name) a = &c;
        }
        if (a == nullptr) {
          return std::unexpected(
              usage_error(fmt::format("unexpected argument '--{}' found", name)));
        }
        if (a->id == "help") return std::unexpected(help(false));
        if (a->takes_value() && !inline_value) {
          inline_value = value_after(pos);
          if (!inline_value) {
            return std::unexpected(usage_error(fmt::format(
                "a value is required for '{}' but none was supplied", arg_display(*a))));
          }
        }
        if (auto r = take(*a, m, std::move(inline_value)); !r) return r;
        continue;
      }
      if (!only_positionals && looks_like_option(word)) {
        for (std::size_t k = 1; k < word.size(); ++k) {
          const ArgDef* a = nullptr;
          for (const auto& c : cmd.args) {
            if (c.short_name != 0 && c.short_name == word[k]) a = &c;
          }
          if (a == nullptr) {
            return std::unexpected(
                usage_error(fmt::format("unexpected argument '-{}' found", word[k])));
          }
          if (a->id == "help") return std::unexpected(help(false));
          std::optional<std::string> value;
          if (a->takes_value()) {
            if (k + 1 < word.size()) {
              value = word.substr(k + 1);
            } else {
              value = value_after(pos);
            }
            if (!value) {
              return std::unexpected(usage_error(fmt::format(
                  "a value is required for '{}' but none was supplied", arg_display(*a))));
            }
            k = word.size();
          }
          if (auto r = take(*a, m, std::move(value)); !r) return r;
        }
        continue;
      }
      if (!cmd.subcommands.empty() && !only_positionals) {
        const CommandDef* sub = cmd.find_subcommand(word);
        if (sub == nullptr) {
          return std::unexpected(usage_error(fmt::format("unrecognized subcommand '{}'", word)));
        }
        if (sub->is_help_command) return help_command(cmd, pos + 1);
        m.sub_name_ = sub->name;
        m.sub_ = std::make_unique<Matches>();
        chain.push_back(sub);
        if (auto r = level(*sub, *m.sub_, pos + 1); !r) return r;
        chain.pop_back();
        return check(cmd, m);
      }
      if (next_positional >= positionals.size()) {
        return std::unexpected(usage_error(fmt::format("unexpected argument '{}' found", word)));
      }
      const ArgDef* a = positionals[next_positional];
      if (a->action != ArgAction::Append) ++next_positional;
      std::string value = word;
      auto& slot = m.args_[a->id];
      if (a->kind == ValueKind::Path && value.empty()) {
        return std::unexpected(usage_error(
            fmt::format("invalid value '' for '{}': a value is required", arg_display(*a))));
      }
      if (a->kind == ValueKind::Text && !base::is_utf8(value)) {
        return std::unexpected(usage_error(fmt::format(
            "invalid UTF-8 was detected in one or more arguments for '{}'", arg_display(*a))));
      }
      slot.occurrences++;
      slot.values.push_back(std::move(value));
    }
    return check(cmd, m);
  }

  std::expected<void, ParseExit> check(const CommandDef& cmd, const Matches& m) const {
    std::vector<std::string> missing;
    for (const auto& a : cmd.args) {
      if (a.required && !m.given(a.id)) missing.push_back(arg_display(a));
    }
    for (const auto& a : cmd.args) {
      if (!m.given(a.id)) continue;
      for (const auto& r : a.requires_ids) {
        const ArgDef* other = cmd.find_arg(r);
        if (other != nullptr && !m.given(r)) missing.push_back(arg_display(*other));
      }
    }
    if (!missing.empty()) {
      std::string list;
      for (const auto& s : missing) list += "\n  " + s;
      return std::unexpected(
          usage_error("the following required arguments were not provided:" + list));
    }
    if (cmd.subcommand_required && !m.sub_name_) {
      std::string path;
      for (const auto* c : chain) path += (path.empty() ? "" : " ") + c->name;
      return std::unexpected(usage_error(
          fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]",
                      path, subcommand_list(cmd))));
    }
    return {};
  }

  // Globals take the value given deepest; then every unset argument takes its default.
  void settle() {
    std::vector<const CommandDef*> commands = chain;
    for (std::size_t i = 0; i < levels.size() && i < commands.size(); ++i) {
      for (const auto& a : commands[i]->args) {
        if (!a.global) continue;
        const Matches::Value* deepest = nullptr;
        for (std::size_t j = i; j < levels.size(); ++j) {
          auto it = levels[j]->args_.find(a.id);
          if (it != levels[j]->args_.end() && it->second.occurrences > 0) deepest = &it->second;
        }
        if (deepest == nullptr) continue;
        auto values = deepest->values;
        for (std::size_t j = i; j < levels.size(); ++j) {
          if (commands[j]->find_arg(a.id) == nullptr) continue;
          levels[j]->args_[a.id].values = values;
        }
      }
    }
    for (std::size_t i = 0; i < levels.size() && i < commands.size(); ++i) {
      for (const auto& a : commands[i]->args) {
        auto& slot = levels[i]->args_[a.id];
        if (slot.values.empty() && a.default_value) {
          slot.values = {*a.default_value};
          slot.from_default = true;
        }
      }
    }
  }
};

std::expected<Matches, ParseExit> parse(const CommandDef& root, std::span<const std::string> args) {
  Matches m;
  ParseRun run{args, {&root}, {}};
  if (auto r = run.level(root, m, 0); !r) return std::unexpected(std::move(r.error()));
  // Rebuild the chain of chosen commands for settling values.
  run.chain = {&root};
  const CommandDef* cmd = &root;
  const Matches* level = &m;
  while (auto sub = level->subcommand()) {
    cmd = cmd->find_subcommand(sub->first);
    run.chain.push_back(cmd);
    level = sub->second;
  }
  run.settle();
  return m;
}

std::string render_help(const CommandDef& root, std::span<const std::string> path) {
  std::vector<const CommandDef*> chain{&root};
  for (const auto& name : path) {
    const CommandDef* sub = chain.back()->find_subcommand(name);
    if (sub == nullptr) break;
    chain.push_back(sub);
  }
  return help_of(chain);
}

}  // namespace tavrine_agent::cli
