// Reading configuration text, and the writer against the reader: a store made
// of what was read, minus the cases the file format cannot carry (a name that
// needs quoting, a line over the length limit), must come back unchanged
// from generateRawConfigurationData → parseRawData.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QNFuzzCheck.h"
#include "QNUnicode.h"
#include "QNVPNConfiguration.h"

namespace {

using Store = QNVPNConfiguration::CommandStore;

// A name is written bare, so it survives only when the reader takes it as one
// plain word again.
bool isBareName(const std::string& name) {
  static const QNVPNConfiguration probe;
  const auto words = probe.parseLine(name);
  return words && words->size() == 1 && (*words)[0] == name;
}

std::size_t unitLength(const std::string& text) {
  const auto units = QNUnicode::toUtf16(text);
  return units ? units->size() : SIZE_MAX;
}

std::vector<QNVPNConfiguration::ParameterValue> values(
    const QNVPNConfiguration::ParameterList& list) {
  return {list.begin(), list.end()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  QNVPNConfiguration read;
  read.parseRawData(text);
  (void)read.displayName();
  (void)read.getUnknownCommandsAsString();

  if (!QNUnicode::isValidUtf8(text)) {
    QN_FUZZ_CHECK(read.commands().empty() && read.metaCommands().empty(),
                  "text that is not UTF-8 gives no lines");
    return 0;
  }

  // Reading adds after what is there: a second read doubles every name's list.
  {
    QNVPNConfiguration twice;
    twice.parseRawData(text);
    twice.parseRawData(text);
    for (const auto& [name, occurrences] : read.commands()) {
      const auto doubled = twice.getCommands(name);
      QN_FUZZ_CHECK(doubled && doubled->size() == 2 * occurrences.size(),
                    "a second read doubles the occurrences");
    }
  }

  for (const auto& [name, occurrences] : read.commands()) {
    QN_FUZZ_CHECK(!occurrences.empty(), "a stored name has at least one occurrence");
    for (const auto& occurrence : occurrences) {
      for (const auto& parameter : occurrence)
        QN_FUZZ_CHECK(!parameter.empty(), "the reader stores no empty parameter");
    }
  }

  // The store the writer can carry, built through the public setters.
  QNVPNConfiguration model;
  Store expectedCommands;
  Store expectedMeta;
  for (const auto& [name, occurrences] : read.commands()) {
    if (!isBareName(name)) continue;
    for (const auto& occurrence : occurrences) {
      if (unitLength(name + " " + model.generateString(occurrence)) > 1024) continue;
      model.addCommand(name, values(occurrence));
      expectedCommands[name].push_back(occurrence);
    }
  }
  for (const auto& [name, occurrences] : read.metaCommands()) {
    if (!isBareName(name)) continue;
    for (const auto& occurrence : occurrences) {
      if (unitLength(" " + name + " " + model.generateString(occurrence)) > 1024) continue;
      model.addMetaCommand(name, values(occurrence));
      expectedMeta[name].push_back(occurrence);
    }
  }
  QN_FUZZ_CHECK(model.commands() == expectedCommands, "addCommand stores the parameters unchanged");
  QN_FUZZ_CHECK(model.metaCommands() == expectedMeta,
                "addMetaCommand stores the parameters unchanged");

  const std::string generated = model.generateRawConfigurationData();
  QN_FUZZ_CHECK(generated.rfind(std::string(QNVPNConfiguration::kGeneratedHeader) + "\n\n", 0) == 0,
                "the text starts with the header and an empty line");
  QNVPNConfiguration back;
  back.parseRawData(generated);
  QN_FUZZ_CHECK(back.commands() == expectedCommands, "commands survive generate then parse");
  QN_FUZZ_CHECK(back.metaCommands() == expectedMeta, "meta commands survive generate then parse");
  return 0;
}
