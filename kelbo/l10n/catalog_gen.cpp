// Build-time tool: turns the catalog files (catalogs/<code>.json) into C++ tables and one
// class per catalog. It refuses a file that misses a key, names an unknown one, or holds a
// malformed template, so a broken translation fails the build rather than the screen.
//
//   kelbo_catalog_gen <out-dir> <catalog.json>...
//   writes <out-dir>/catalog_classes.h and <out-dir>/catalog_tables.cpp
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kelbo/l10n/message_format.h"
#include "kelbo/l10n/supported_languages.h"

namespace {

using kelbo::app::l10n::FindMessageKey;
using kelbo::app::l10n::kMessageKeyCount;
using kelbo::app::l10n::MessageKey;
using kelbo::app::l10n::MessageKeyName;
using kelbo::app::l10n::ValidateMessage;

struct Catalog {
  std::string code;
  std::vector<std::string> texts;  // by key index
};

std::string ClassName(const std::string& code) {
  std::string out = "AppLocalizations" + code;
  out[16] = static_cast<char>(out[16] - 'a' + 'A');
  return out;
}

// A C++ string literal for arbitrary UTF-8: printable ASCII as is, every other byte as a
// three-digit octal escape (which, unlike \x, cannot swallow the next character).
std::string Literal(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\{:03o}", c);
    }
  }
  return out + "\"";
}

bool ReadCatalog(const std::filesystem::path& path, Catalog& out,
                 std::vector<std::string>& errors) {
  std::ifstream in(path);
  if (!in) {
    errors.push_back(fmt::format("{}: cannot open", path.string()));
    return false;
  }
  nlohmann::ordered_json doc =
      nlohmann::ordered_json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    errors.push_back(fmt::format("{}: not a JSON object", path.string()));
    return false;
  }
  out.code = path.stem().string();
  if (!kelbo::app::IsSupportedLanguageCode(out.code)) {
    errors.push_back(fmt::format("{}: \"{}\" is not a display language", path.string(), out.code));
  }
  auto locale = doc.find("@@locale");
  if (locale == doc.end() || !locale->is_string() || locale->get<std::string>() != out.code) {
    errors.push_back(fmt::format("{}: \"@@locale\" must be \"{}\"", path.string(), out.code));
  }
  out.texts.assign(kMessageKeyCount, std::string());
  std::vector<bool> seen(kMessageKeyCount, false);
  for (const auto& [name, value] : doc.items()) {
    if (!name.empty() && name[0] == '@') continue;  // metadata and translator notes
    auto key = FindMessageKey(name);
    if (!key) {
      errors.push_back(fmt::format("{}: unknown key \"{}\"", path.string(), name));
      continue;
    }
    if (!value.is_string()) {
      errors.push_back(fmt::format("{}: \"{}\" is not a text", path.string(), name));
      continue;
    }
    std::string text = value.get<std::string>();
    if (auto ok = ValidateMessage(*key, text); !ok) {
      errors.push_back(fmt::format("{}: \"{}\": {}", path.string(), name, ok.error().message()));
    }
    out.texts[static_cast<size_t>(*key)] = std::move(text);
    seen[static_cast<size_t>(*key)] = true;
  }
  for (size_t i = 0; i < kMessageKeyCount; ++i) {
    if (!seen[i]) {
      errors.push_back(fmt::format("{}: missing key \"{}\"", path.string(),
                                   MessageKeyName(static_cast<MessageKey>(i))));
    }
  }
  return true;
}

bool WriteIfChanged(const std::filesystem::path& path, const std::string& content) {
  std::ifstream old(path, std::ios::binary);
  if (old) {
    std::string prev((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (prev == content) return true;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

}  // namespace

// A development tool: an exception it does not expect ends it through std::terminate, which
// names the exception; that is the report wanted.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  if (argc < 3) {
    std::fprintf(stderr, "usage: kelbo_catalog_gen <out-dir> <catalog.json>...\n");
    return 2;
  }
  std::filesystem::path outDir = argv[1];
  std::vector<Catalog> catalogs;
  std::vector<std::string> errors;
  for (int i = 2; i < argc; ++i) {
    Catalog c;
    if (ReadCatalog(argv[i], c, errors)) catalogs.push_back(std::move(c));
  }
  std::sort(catalogs.begin(), catalogs.end(),
            [](const Catalog& a, const Catalog& b) { return a.code < b.code; });
  for (size_t i = 1; i < catalogs.size(); ++i) {
    if (catalogs[i].code == catalogs[i - 1].code)
      errors.push_back("two catalogs for " + catalogs[i].code);
  }
  if (std::none_of(catalogs.begin(), catalogs.end(),
                   [](const Catalog& c) { return c.code == "en"; })) {
    errors.push_back("the English catalog en.json is required");
  }
  if (!errors.empty()) {
    for (const auto& e : errors) std::fprintf(stderr, "kelbo_catalog_gen: %s\n", e.c_str());
    return 1;
  }

  std::string header =
      "// Generated by kelbo_catalog_gen from kelbo/l10n/catalogs; do not edit.\n"
      "#pragma once\n\nnamespace kelbo::app {\n\n";
  std::string tables =
      "// Generated by kelbo_catalog_gen from kelbo/l10n/catalogs; do not edit.\n"
      "#include \"kelbo/l10n/catalog_registry.h\"\n\n"
      "namespace kelbo::app {\n\nnamespace {\n\n";
  for (const auto& c : catalogs) {
    std::string cls = ClassName(c.code);
    header += fmt::format(
        "class {0} final : public AppLocalizations {{\n public:\n"
        "  explicit {0}(std::string catalogLocale = \"{1}\");\n}};\n\n",
        cls, c.code);
    tables += fmt::format(
        "const CatalogTexts& Texts_{}() {{\n  static const CatalogTexts texts = {{\n", c.code);
    for (size_t i = 0; i < kMessageKeyCount; ++i) {
      tables += fmt::format("      std::string({}),  // {}\n", Literal(c.texts[i]),
                            MessageKeyName(static_cast<MessageKey>(i)));
    }
    tables += "  };\n  return texts;\n}\n\n";
  }
  header += "}  // namespace kelbo::app\n";
  tables += "}  // namespace\n\n";
  for (const auto& c : catalogs) {
    tables += fmt::format(
        "{0}::{0}(std::string catalogLocale)\n    : AppLocalizations(std::move(catalogLocale), "
        "Texts_{1}()) {{}}\n\n",
        ClassName(c.code), c.code);
  }
  tables +=
      "namespace l10n {\n\nstd::span<const CompiledCatalog> CompiledCatalogs() {\n"
      "  static const CompiledCatalog catalogs[] = {\n";
  for (const auto& c : catalogs) {
    tables += fmt::format(
        "      {{\"{0}\", &Texts_{0}, [](std::string l) -> std::unique_ptr<AppLocalizations> {{ "
        "return std::make_unique<{1}>(std::move(l)); }}}},\n",
        c.code, ClassName(c.code));
  }
  tables += "  };\n  return catalogs;\n}\n\n}  // namespace l10n\n}  // namespace kelbo::app\n";

  std::error_code ec;
  std::filesystem::create_directories(outDir, ec);
  if (!WriteIfChanged(outDir / "catalog_classes.h", header) ||
      !WriteIfChanged(outDir / "catalog_tables.cpp", tables)) {
    std::fprintf(stderr, "kelbo_catalog_gen: cannot write to %s\n", outDir.c_str());
    return 1;
  }
  return 0;
}
