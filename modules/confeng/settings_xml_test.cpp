// The settings document's reader and writer: every real the JSON readers
// take reads back from it, in any locale, and the document of the largest trees the
// settings check takes stays within what the archive import reads.
#include "modules/confeng/settings_xml.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "modules/confeng/settings_tree.h"
#include "schema/settings_bounds.h"

namespace {

std::string document(const std::string &elements) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings>\n" + elements + "</settings>\n";
}

TEST(SettingsXml, EveryFiniteRealTheExportWritesReadsBack) {
  const struct {
    const char *text;
    bool taken;
  } rows[] = {
      {"4.9406564584124654e-324", true},   // the least subnormal
      {"-9.9998886718268301e-321", true},  // a subnormal
      {"2.2250738585072014e-308", true},   // the least normal
      {"1.7976931348623157e+308", true},
      {"0", true},
      {"-0", true},
      {"1e-400", false},  // every digit lost: no real the export writes
      {"1e400", false},
      {"-1e400", false},
      {"inf", false},
      {"nan", false},
      {"", false},
      {"1.5x", false},
  };
  for (const auto &row : rows) {
    const std::string xml = document(std::string("<real name=\"r\">") + row.text + "</real>\n");
    json_t *tree = settings_from_xml(xml.data(), xml.size());
    json_t *json = json_loads(row.text, JSON_DECODE_ANY, nullptr);
    EXPECT_EQ(tree != nullptr, row.taken) << row.text;
    if (tree && json) {
      EXPECT_EQ(json_real_value(json_object_get(tree, "r")), json_number_value(json)) << row.text;
      const std::string again = settings_to_xml(tree);
      json_t *back = settings_from_xml(again.data(), again.size());
      EXPECT_TRUE(back && json_equal(back, tree)) << row.text;
      json_decref(back);
    }
    json_decref(json);
    json_decref(tree);
  }
}

// A locale whose decimal point is a comma, made in a fresh folder (the
// machine may have none installed); its name, or "" when it cannot be made.
std::string comma_locale(const std::filesystem::path &folder) {
  std::ofstream(folder / "comma.src") << "LC_NUMERIC\ndecimal_point \"<U002C>\"\n"
                                         "thousands_sep \"\"\ngrouping -1\nEND LC_NUMERIC\n";
  const std::string make = "localedef -c -i '" + (folder / "comma.src").string() +
                           "' -f ANSI_X3.4-1968 '" + (folder / "comma_numeric").string() +
                           "' >/dev/null 2>&1";
  if (system(make.c_str()) == -1) return "";
  setenv("LOCPATH", folder.c_str(), 1);
  return "comma_numeric";
}

TEST(SettingsXml, RealsAreWrittenAndReadWithAPointInALocaleOfAComma) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("settings_xml_locale." + std::to_string(getpid()));
  std::filesystem::create_directory(folder);
  const std::string name = comma_locale(folder);
  const bool comma = !name.empty() && setlocale(LC_NUMERIC, name.c_str()) != nullptr;
  char probe[8];
  snprintf(probe, sizeof probe, "%.1f", 1.5);
  std::filesystem::remove_all(folder);
  if (!comma || std::string(probe) != "1,5") {
    setlocale(LC_NUMERIC, "C");
    GTEST_SKIP() << "no locale with a decimal comma could be made";
  }
  json_t *tree = json_pack("{s:f}", "r", 1.5);
  const std::string xml = settings_to_xml(tree);
  EXPECT_NE(xml.find(">1.5</real>"), std::string::npos) << xml;
  json_t *back = settings_from_xml(xml.data(), xml.size());
  EXPECT_TRUE(back && json_equal(back, tree)) << xml;
  const std::string written = document("<real name=\"r\">0.25</real>\n");
  json_t *read = settings_from_xml(written.data(), written.size());
  EXPECT_EQ(read ? json_real_value(json_object_get(read, "r")) : 0, 0.25);
  json_decref(read);
  json_decref(back);
  json_decref(tree);
  setlocale(LC_NUMERIC, "C");
}

// A tree of named empty objects (the most elements per byte of JSON, with
// keys the writer names in base64, the longest attributes) up to the value
// bound, beside a text of '&' (the most XML per byte) that fills the byte
// bound.
json_t *largest_tree() {
  const SettingsShape &max = kSettingsShapeMax;
  json_t *tree = json_object();
  json_t *text = json_string("");
  json_object_set_new(tree, "t", text);
  size_t values = 2;
  for (size_t group = 0; values < max.values; group++) {
    json_t *objects = json_object();
    json_object_set_new(tree, ("g" + std::to_string(group)).c_str(), objects);
    values++;
    for (size_t i = 0; values < max.values && i < max.members; i++, values++) {
      const std::string key = "\x01" + std::to_string(i);
      json_object_set_new(objects, key.c_str(), json_object());
    }
  }
  const size_t bytes = json_dumpb(tree, nullptr, 0, JSON_COMPACT);
  json_string_set(text, std::string(max.compact_bytes - bytes, '&').c_str());
  return tree;
}

TEST(SettingsXml, TheExportOfTheLargestTreesFitsTheArchiveImport) {
  json_t *tree = largest_tree();
  ASSERT_EQ(settings_value_count(tree), kSettingsShapeMax.values);
  ASSERT_EQ(json_dumpb(tree, nullptr, 0, JSON_COMPACT), kSettingsShapeMax.compact_bytes);
  const std::string xml = settings_to_xml(tree);
  EXPECT_LE(xml.size(), kSettingsExportMax);
  json_t *back = settings_from_xml(xml.data(), xml.size());
  EXPECT_TRUE(back && json_equal(back, tree));
  json_decref(back);
  json_decref(tree);
}

}  // namespace
