/*
 * Checks catalog texts and fills them in with a call's arguments. Key names and argument lists are
 * expanded from the same key macros as the enum, so a key's number indexes each table. A parser
 * turns a text into a tree of literal, argument and plural nodes, and a recursive renderer walks
 * that tree, asking ICU for the plural category where the count has no form of its own. A text is
 * parsed afresh on each call; the argument specs and the plural rules are kept between calls, the
 * rules under a mutex.
 */
#include "kelbo/l10n/message_format.h"

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace kelbo::app::l10n {

namespace {

// Text keys come first and keys with arguments after them, as in the enum. This table, kKeyArgs
// and the enum must keep that order, since all are indexed by the key's number.
constexpr std::array<std::string_view, kMessageKeyCount> kKeyNames = {
#define KELBO_L10N_NAME_TEXT(name) #name,
#define KELBO_L10N_NAME_ARGS(name, args) #name,
    KELBO_L10N_TEXT_KEYS(KELBO_L10N_NAME_TEXT) KELBO_L10N_ARG_KEYS(KELBO_L10N_NAME_ARGS)
#undef KELBO_L10N_NAME_TEXT
#undef KELBO_L10N_NAME_ARGS
};

constexpr std::array<std::string_view, kMessageKeyCount> kKeyArgs = {
#define KELBO_L10N_ARGS_TEXT(name) "",
#define KELBO_L10N_ARGS_ARGS(name, args) args,
    KELBO_L10N_TEXT_KEYS(KELBO_L10N_ARGS_TEXT) KELBO_L10N_ARG_KEYS(KELBO_L10N_ARGS_ARGS)
#undef KELBO_L10N_ARGS_TEXT
#undef KELBO_L10N_ARGS_ARGS
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Splits a declaration such as "name, count:int" into {name, false} and {count, true}. A missing
// type, or one other than "int", leaves a text argument; an empty declaration gives no arguments.
std::vector<ArgSpec> ParseArgSpecs(std::string_view spec) {
  std::vector<ArgSpec> out;
  while (!spec.empty()) {
    size_t comma = spec.find(',');
    std::string_view item = Trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    size_t colon = item.find(':');
    out.push_back(
        ArgSpec{std::string(Trim(item.substr(0, colon))),
                colon != std::string_view::npos && Trim(item.substr(colon + 1)) == "int"});
  }
  return out;
}

// Built on first use and never changed afterwards, so the spans that MessageArgs hands out stay
// valid and can be read from several threads.
const std::vector<std::vector<ArgSpec>>& AllArgSpecs() {
  static const std::vector<std::vector<ArgSpec>> specs = [] {
    std::vector<std::vector<ArgSpec>> v;
    v.reserve(kMessageKeyCount);
    for (std::string_view s : kKeyArgs) v.push_back(ParseArgSpecs(s));
    return v;
  }();
  return specs;
}

// ---- template syntax ----------------------------------------------------------------------

constexpr std::array<std::string_view, 6> kForms = {"zero", "one", "two", "few", "many", "other"};
// Position of "other" in kForms. The order there matters at the front too: zero, one and two sit
// at 0, 1 and 2 because Render uses a small count directly as the index.
constexpr size_t kOther = 5;

// One piece of a parsed text. `literal` is a view into the text given to the parser, so that text
// must outlive the nodes. `arg` is a position in the key's argument list, and `forms` is filled
// for plurals only, with an empty optional for each form the text lacks.
struct Node {
  enum class Kind { kLiteral, kArg, kPlural } kind = Kind::kLiteral;
  std::string_view literal;
  size_t arg = 0;
  std::array<std::optional<std::vector<Node>>, kForms.size()> forms;
};
using Nodes = std::vector<Node>;

Node MakeNode(Node::Kind kind, std::string_view literal, size_t arg = 0) {
  Node n;
  n.kind = kind;
  n.literal = literal;
  n.arg = arg;
  return n;
}

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

// Recursive descent over one text: ParseSequence calls ParsePlaceholder, which calls ParseSequence
// again for each plural form. They share pos_, which only moves forward, and the first error ends
// the whole parse.
class Parser {
 public:
  Parser(std::string_view text, std::span<const ArgSpec> args) : text_(text), args_(args) {}

  base::Result<Nodes> ParseAll() {
    auto nodes = ParseSequence(/*inForm=*/false);
    if (!nodes) return nodes;
    if (pos_ != text_.size()) return Error("unexpected text");
    return nodes;
  }

 private:
  // The offset is the byte where parsing stopped, not where the bad token starts: for "Reconnect
  // to {name}" with an unknown name it is 18, just after "name".
  std::unexpected<base::Error> Error(std::string_view what) const {
    return base::Fail(fmt::format("l10n: {} at offset {}", what, pos_));
  }

  void SkipSpaces() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }

  std::string_view Ident() {
    size_t start = pos_;
    if (pos_ < text_.size() && IsIdentStart(text_[pos_])) {
      while (pos_ < text_.size() && IsIdentChar(text_[pos_])) ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }

  // Does the brace at pos_ open a placeholder? Only "{" + optional blanks + identifier does.
  bool OpensPlaceholder() const {
    size_t p = pos_ + 1;
    while (p < text_.size() && text_[p] == ' ') ++p;
    return p < text_.size() && IsIdentStart(text_[p]);
  }

  // Collects literal runs and placeholders up to the end of the text or, inside a form, up to the
  // closing brace, which is left for the caller to consume. So a '}' is plain text at the top
  // level but cannot be written as text within a form.
  base::Result<Nodes> ParseSequence(bool inForm) {
    Nodes out;
    size_t litStart = pos_;
    auto flush = [&] {
      if (pos_ > litStart)
        out.push_back(MakeNode(Node::Kind::kLiteral, text_.substr(litStart, pos_ - litStart)));
    };
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '}' && inForm) break;
      if (c == '{' && OpensPlaceholder()) {
        flush();
        auto node = ParsePlaceholder();
        if (!node) return std::unexpected(node.error());
        out.push_back(std::move(*node));
        litStart = pos_;
        continue;
      }
      ++pos_;
    }
    flush();
    return out;
  }

  base::Result<Node> ParsePlaceholder() {
    ++pos_;  // '{'
    SkipSpaces();
    std::string_view name = Ident();
    // args_.size() means "not found", as it is one past the last valid position.
    size_t arg = args_.size();
    for (size_t i = 0; i < args_.size(); ++i) {
      if (args_[i].name == name) arg = i;
    }
    if (arg == args_.size()) return Error(fmt::format("unknown argument \"{}\"", name));
    SkipSpaces();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return MakeNode(Node::Kind::kArg, {}, arg);
    }
    if (pos_ >= text_.size() || text_[pos_] != ',') return Error("expected } or ,");
    ++pos_;
    SkipSpaces();
    if (Ident() != "plural") return Error("expected plural");
    if (!args_[arg].isInt) return Error(fmt::format("plural on text argument \"{}\"", name));
    SkipSpaces();
    if (pos_ >= text_.size() || text_[pos_] != ',') return Error("expected , after plural");
    ++pos_;
    Node node = MakeNode(Node::Kind::kPlural, {}, arg);
    for (;;) {
      SkipSpaces();
      if (pos_ >= text_.size()) return Error("unterminated plural");
      if (text_[pos_] == '}') {
        ++pos_;
        break;
      }
      std::string_view selector;
      // =0, =1 and =2 are other spellings of zero, one and two and fill the same slots. A text
      // with both =1 and one is therefore refused as a duplicate, and a =1 form also serves
      // Russian 21, whose category is one.
      if (text_[pos_] == '=') {
        ++pos_;
        size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        std::string_view digits = text_.substr(start, pos_ - start);
        if (digits == "0")
          selector = "zero";
        else if (digits == "1")
          selector = "one";
        else if (digits == "2")
          selector = "two";
        else
          return Error("only =0, =1 and =2 are exact forms");
      } else {
        selector = Ident();
      }
      size_t form = kForms.size();
      for (size_t i = 0; i < kForms.size(); ++i) {
        if (kForms[i] == selector) form = i;
      }
      if (form == kForms.size()) return Error(fmt::format("unknown plural form \"{}\"", selector));
      if (node.forms[form]) return Error(fmt::format("plural form \"{}\" given twice", selector));
      SkipSpaces();
      if (pos_ >= text_.size() || text_[pos_] != '{') return Error("expected { after plural form");
      ++pos_;
      auto body = ParseSequence(/*inForm=*/true);
      if (!body) return std::unexpected(body.error());
      if (pos_ >= text_.size() || text_[pos_] != '}') return Error("unterminated plural form");
      ++pos_;
      node.forms[form] = std::move(*body);
    }
    // Render dereferences this form without a check when no other one fits, so a plural must not
    // leave the parser without it.
    if (!node.forms[kOther]) return Error("plural without an other form");
    return node;
  }

  std::string_view text_;
  std::span<const ArgSpec> args_;
  size_t pos_ = 0;
};

void AppendArg(std::string& out, const MessageArg* arg) {
  if (arg == nullptr) return;
  if (const auto* s = std::get_if<std::string_view>(arg)) {
    out.append(*s);
  } else {
    out.append(std::to_string(std::get<int64_t>(*arg)));
  }
}

void Render(const Nodes& nodes, std::span<const MessageArg> args, std::string_view locale,
            std::string& out) {
  for (const Node& n : nodes) {
    // An argument the caller did not pass becomes null: a plain placeholder then adds nothing, and
    // a plural counts as 0. The literal test comes first because a literal's `arg` is just the
    // default 0.
    const MessageArg* arg =
        n.kind != Node::Kind::kLiteral && n.arg < args.size() ? &args[n.arg] : nullptr;
    switch (n.kind) {
      case Node::Kind::kLiteral:
        out.append(n.literal);
        break;
      case Node::Kind::kArg:
        AppendArg(out, arg);
        break;
      case Node::Kind::kPlural: {
        int64_t count = 0;
        if (arg != nullptr) {
          if (const auto* i = std::get_if<int64_t>(arg)) count = *i;
        }
        // An exact 0, 1 or 2 takes its own form where the catalog has one; otherwise the
        // language's rule decides, and a form the catalog lacks falls back to other.
        std::optional<size_t> form;
        if (count >= 0 && count <= 2 && n.forms[static_cast<size_t>(count)]) {
          form = static_cast<size_t>(count);
        } else {
          // Reached for negative counts, counts above 2, and 0 to 2 without a form of their own.
          // For Arabic 3 the category is few; if the text has no few form, `form` stays empty and
          // other is used.
          std::string category = PluralCategory(locale, count);
          for (size_t i = 0; i < kForms.size(); ++i) {
            if (kForms[i] == category && n.forms[i]) form = i;
          }
        }
        // The form is rendered with the full argument list, so {count} inside it resolves to the
        // same argument as outside.
        Render(*n.forms[form.value_or(kOther)], args, locale, out);
        break;
      }
    }
  }
}

}  // namespace

std::string_view MessageKeyName(MessageKey key) {
  size_t i = static_cast<size_t>(key);
  return i < kKeyNames.size() ? kKeyNames[i] : std::string_view();
}

std::optional<MessageKey> FindMessageKey(std::string_view name) {
  for (size_t i = 0; i < kKeyNames.size(); ++i) {
    if (kKeyNames[i] == name) return static_cast<MessageKey>(i);
  }
  return std::nullopt;
}

std::span<const ArgSpec> MessageArgs(MessageKey key) {
  size_t i = static_cast<size_t>(key);
  if (i >= kMessageKeyCount) return {};
  return AllArgSpecs()[i];
}

base::Status ValidateMessage(MessageKey key, std::string_view text) {
  if (text.empty()) return base::Fail("l10n: empty text");
  std::span<const ArgSpec> args = MessageArgs(key);
  if (args.empty()) return {};  // plain texts are shown exactly as written
  auto nodes = Parser(text, args).ParseAll();
  if (!nodes) return std::unexpected(nodes.error());
  return {};
}

std::string FormatMessage(MessageKey key, std::string_view text, std::span<const MessageArg> args,
                          std::string_view pluralLocale) {
  auto nodes = Parser(text, MessageArgs(key)).ParseAll();
  // Any parse error returns the whole text untouched, not a partly filled one. Plain texts depend
  // on this: "{weird} text" passes validation unparsed, fails here on the unknown argument and is
  // shown as written.
  if (!nodes) return std::string(text);
  std::string out;
  out.reserve(text.size() + 32);
  Render(*nodes, args, pluralLocale, out);
  return out;
}

std::string PluralCategory(std::string_view locale, int64_t count) {
  // Rules are built once per language. Leaf lock: nothing else is taken while it is held.
  static std::mutex mu;
  // Keyed by the locale string as given, so "pt" and "pt_BR" get separate entries. std::less<>
  // lets the lookup take a string_view without making a string.
  static std::map<std::string, std::unique_ptr<icu::PluralRules>, std::less<>> cache;
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find(locale);
  if (it == cache.end()) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> rules(
        icu::PluralRules::forLocale(icu::Locale(std::string(locale).c_str()), status));
    // A failure is cached as a null pointer, so ICU is not asked again for that locale and each
    // later call returns "other".
    if (U_FAILURE(status)) rules.reset();
    it = cache.emplace(std::string(locale), std::move(rules)).first;
  }
  if (!it->second) return "other";
  std::string out;
  it->second->select(static_cast<double>(count)).toUTF8String(out);
  return out;
}

}  // namespace kelbo::app::l10n
