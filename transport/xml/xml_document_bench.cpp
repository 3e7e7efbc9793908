// Parsing and serialising a settings-like document of 10 000 elements, each
// holding the three attributes of a named value.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "transport/xml/xml_access.h"
#include "transport/xml/xml_document.h"

namespace {

// Times three operations on one generated text: parsing it into a fresh document, serialising the
// parsed tree, and finding one named value by path. The text is built once and shared. The
// serialise and find benchmarks parse it before their timed loop, while the parse benchmark also
// counts creating and destroying the document.
constexpr int kElements = 10000;
constexpr int kPerGroup = 100;

std::string make_text() {
  std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ZORV>\n";
  for (int group = 0; group < kElements / kPerGroup; ++group) {
    text += " <GROUP ID=\"" + std::to_string(group) + "\">\n";
    // The GROUP counts as an element too, so 99 nodes fill it up to 100, and 100 groups make 10
    // 000; the root comes on top.
    for (int i = 0; i < kPerGroup - 1; ++i) {
      text += "  <NODE NAME=\"value" + std::to_string(i) + "\" VALUE=\"text &amp; " +
              std::to_string(i * 7919) + "\" TYPE=\"STRING\" />\n";
    }
    text += " </GROUP>\n";
  }
  return text + "</ZORV>\n";
}

const std::string &text() {
  static const std::string t = make_text();
  return t;
}

void BM_Parse10kElements(benchmark::State &state) {
  for (auto _ : state) {
    _XML_HANDLE *doc = XML_CreateDocument(0);
    if (XML_ParseBuffer(doc, text().data(), text().size()) != 0) state.SkipWithError("parse");
    XML_DestroyDocument(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
  state.counters["elements"] = kElements;
}
BENCHMARK(BM_Parse10kElements)->Unit(benchmark::kMillisecond);

void BM_Serialise10kElements(benchmark::State &state) {
  _XML_HANDLE *doc = XML_CreateDocument(0);
  if (XML_ParseBuffer(doc, text().data(), text().size()) != 0) state.SkipWithError("parse");
  size_t len = 0;
  // Without an output buffer the call only measures; the length includes the terminator.
  XML_SerializeElement(doc, XML_GetRootElement(doc), nullptr, &len);
  std::vector<char> out(len);
  for (auto _ : state) {
    // Goes in as the capacity and comes back as the length, so each round sets it afresh.
    size_t size = out.size();
    if (XML_SerializeElement(doc, XML_GetRootElement(doc), out.data(), &size) != 0)
      state.SkipWithError("serialise");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  XML_DestroyDocument(doc);
}
BENCHMARK(BM_Serialise10kElements)->Unit(benchmark::kMillisecond);

void BM_FindNamedValues(benchmark::State &state) {
  _XML_HANDLE *doc = XML_CreateDocument(0);
  if (XML_ParseBuffer(doc, text().data(), text().size()) != 0) state.SkipWithError("parse");
  for (auto _ : state) {
    // Group 98 of 0 to 99 and value98 of 0 to 98 stand at or near the end of their lists.
    _XML_NODE *group = XML_FindElementByPath(doc, nullptr, L"GROUP;ID=98", XML_PATH_FIND);
    benchmark::DoNotOptimize(XML_FindNamedValue(doc, group, L"value98"));
  }
  XML_DestroyDocument(doc);
}
BENCHMARK(BM_FindNamedValues)->Unit(benchmark::kMicrosecond);

}  // namespace
