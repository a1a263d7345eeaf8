/*
 * Reads and writes a line-based configuration text made of commands, prefixed meta commands and
 * inline blocks. Input from a file or from memory ends in parseRawData, which splits it into
 * lines, takes blocks out whole, tokenizes the rest and files the words by name in separate stores
 * for commands and meta commands. Each name keeps a list of occurrences; single-value queries
 * answer from the last one, and setters replace or extend the list. Generation walks the same
 * stores and quotes and escapes words so that the tokenizer can read them back. A path must be set
 * before parse() or save() can do anything, and the allow lists filter both what is stored and
 * much of what is written.
 */
#include "QNVPNConfiguration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "QNFiles.h"
#include "QNText.h"
#include "QNUnicode.h"
#include "QNUniqueFd.h"

namespace {

// The escape character is fixed, while the quote, comment and white space characters are sets that
// the tokenizer and generateString both consult.
constexpr char16_t kBackslash = u'\\';
constexpr char16_t kQuotationMark = u'"';

// Text in code units back to UTF-8. Words and lines cut out of valid UTF-8 keep
// surrogate pairs together (every cut is at a character of the BMP), so this
// cannot fail for them; an empty string stands in should it ever do so.
std::string utf8Of(std::u16string_view units) {
  return QNUnicode::toUtf8(units).value_or(std::string());
}

// Strings pass through unchanged and integers become decimal digits. A double gets the shortest
// text that reads back as the same value, whatever the locale: 0.5 gives "0.5" and 1500.0 gives
// "1500".
std::string textOf(const QNVPNConfiguration::ParameterValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* whole = std::get_if<std::int64_t>(&value)) return std::to_string(*whole);
  const double number = std::get<double>(value);
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
  if (error != std::errc()) return std::string();
  return std::string(buffer, end);
}

// Gives null both for an unknown name and for one without occurrences. The pointer leads into the
// store, so it holds only until that entry is changed; the getters copy from it at once.
const QNVPNConfiguration::ParameterList* lastOccurrence(
    const QNVPNConfiguration::CommandStore& store, const std::string& name) {
  auto found = store.find(name);
  if (found == store.end() || found->second.empty()) return nullptr;
  return &found->second.back();
}

}  // namespace

// --- CharacterSet ---------------------------------------------------------

QNVPNConfiguration::CharacterSet QNVPNConfiguration::CharacterSet::of(std::u16string_view members) {
  CharacterSet set;
  // Each listed character becomes a range of length one, so `contains` needs only one kind of test
  // for listed characters.
  for (char16_t unit : members) set._ranges.emplace_back(unit, unit);
  return set;
}

QNVPNConfiguration::CharacterSet QNVPNConfiguration::CharacterSet::lineBreaks() {
  CharacterSet set;
  set._predefined = QNText::isNewline;
  return set;
}

QNVPNConfiguration::CharacterSet QNVPNConfiguration::CharacterSet::whitespace() {
  CharacterSet set;
  set._predefined = QNText::isWhiteSpaceOrNewline;
  return set;
}

// The predicate and the ranges are alternatives: a character belongs if either accepts it. Both
// ends of a range are included, and a set with neither contains nothing.
bool QNVPNConfiguration::CharacterSet::contains(char16_t unit) const {
  if (_predefined && _predefined(unit)) return true;
  for (const auto& [first, last] : _ranges) {
    if (unit >= first && unit <= last) return true;
  }
  return false;
}

// --- Construction ---------------------------------------------------------

QNVPNConfiguration::QNVPNConfiguration()
    : _newLineSet(CharacterSet::lineBreaks()),
      _whitespaceSet(CharacterSet::whitespace()),
      _commentSet(CharacterSet::of(u"#;")),
      _quoteSet(CharacterSet::of(u"\"")) {}

void QNVPNConfiguration::initWithFile(const std::string& path) { initWithFile(path, true); }

void QNVPNConfiguration::initWithFile(const std::string& path, bool parse) {
  // The path is stored first because parse() takes it from the member. With `parse` false the file
  // is not touched and only the path is remembered.
  _filePath = path;
  if (parse) this->parse();
}

void QNVPNConfiguration::initWithData(const std::optional<std::string>& data,
                                      const std::optional<std::string>& savePath) {
  // The path serves later saves only; the content comes from `data`. Without a path, save()
  // returns false.
  _filePath = savePath;
  parseRawData(data);
}

// --- Tokenizer ------------------------------------------------------------

std::optional<std::vector<std::string>> QNVPNConfiguration::parseLine(
    const std::string& line) const {
  // Text that is not valid UTF-8 gives the same empty answer as a line without words.
  auto units = QNUnicode::toUtf16(line);
  if (!units) return std::nullopt;
  return parseLineUnits(*units);
}

std::optional<std::vector<std::string>> QNVPNConfiguration::parseLineUnits(
    std::u16string_view line) const {
  // The limit counts the untrimmed line, so surrounding white space counts too.
  if (line.size() > static_cast<std::size_t>(std::max<std::int32_t>(_maxLineLength, 0)))
    return std::nullopt;

  // Trimming happens before quotes and escapes are looked at, so it works on the raw characters at
  // both ends of the line.
  std::size_t first = 0;
  std::size_t end = line.size();
  while (first < end && _whitespaceSet.contains(line[first])) ++first;
  while (end > first && _whitespaceSet.contains(line[end - 1])) --end;
  if (first == end) return std::nullopt;

  std::vector<std::string> words;
  std::u16string word;
  bool escaped = false;
  bool quoted = false;
  // The order of the tests is the grammar: an escape beats everything, also inside quotes, and
  // quotes beat separators and comments. For example, `remote "a b"\#1 # note` gives `remote` and
  // `a b#1`: the quoted space and the escaped # are text, the next space ends the word, and the
  // bare # ends the line.
  for (std::size_t i = first; i < end; ++i) {
    const char16_t ch = line[i];
    if (escaped) {
      word.push_back(ch);
      escaped = false;
    } else if (ch == kBackslash) {
      escaped = true;
    } else if (_quoteSet.contains(ch)) {
      // The quote character itself is not stored and does not end the word, so `a"b c"d` is the
      // single word `ab cd`.
      quoted = !quoted;
    } else if (quoted) {  // NOLINT(bugprone-branch-clone): a quoted separator is text
      word.push_back(ch);
    } else if (_whitespaceSet.contains(ch)) {
      // An empty word is not stored, so a run of white space separates only once and a bare `""`
      // leaves no parameter behind.
      if (!word.empty()) {
        words.push_back(utf8Of(word));
        word.clear();
      }
    } else if (_commentSet.contains(ch)) {
      // A comment character ends the line even in the middle of a word: `abc#def` gives `abc`,
      // which is stored after the loop.
      break;
    } else {
      word.push_back(ch);
    }
  }
  // The last word has no separator after it and is stored here. A quote left open still yields its
  // word, while a lone backslash at the end adds nothing.
  if (!word.empty()) words.push_back(utf8Of(word));
  // A line holding only a comment ends up here. Callers depend on a returned list having at least
  // one word, since they use front() without a check.
  if (words.empty()) return std::nullopt;
  return words;
}

// --- Reading --------------------------------------------------------------

void QNVPNConfiguration::parse() {
  // Each early return in this method comes before parseRawData, so a file that cannot be read
  // leaves all stores as they were.
  if (!_filePath) return;
  const std::string& path = *_filePath;
  if (::access(path.c_str(), R_OK) != 0) return;

  // Only regular files are read: a FIFO or a device in the file's place would
  // block the reader or never end. O_NONBLOCK keeps the open itself from
  // waiting on a FIFO; it changes nothing for a regular file.
  QNUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return;
  struct stat info {};
  // The check is made on the open descriptor, not on the path, so it concerns the very file that
  // is then read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  // The library reads whatever size it is given; a limit is the caller's.
  QNFiles::ReadOutcome read = QNFiles::readToEnd(fd.get(), std::numeric_limits<std::size_t>::max());
  if (!read.content) return;
  const std::string& text = *read.content;
  if (!QNUnicode::isValidUtf8(text)) return;
  parseRawData(text);
}

// Commands and meta commands are added to what their stores already hold, so parsing twice adds
// the occurrences twice. Lines are tokenized first and stored afterwards, commands before meta
// commands, each in the order of the text.
void QNVPNConfiguration::parseRawData(const std::optional<std::string>& data) {
  std::u16string units;
  bool haveText = false;
  if (data) {
    if (auto converted = QNUnicode::toUtf16(*data)) {
      units = std::move(*converted);
      haveText = true;
    }
  }

  // The blocks, unlike the commands, start afresh with each parse. This precedes the text check,
  // so with block parsing on, missing or invalid data still leaves an empty store in place of the
  // old one.
  if (_parseMultilineCommands) _multilineCommands = MultilineStore();
  if (!haveText) return;

  // The prefix is converted to the same code units as the lines so that the two can be compared
  // directly. A prefix that cannot be converted becomes empty, which turns meta commands off.
  const std::u16string prefix = QNUnicode::toUtf16(_metaCommandPrefix).value_or(std::u16string());
  std::vector<std::vector<std::string>> commandLines;
  std::vector<std::vector<std::string>> metaLines;

  bool blockOpen = false;
  std::optional<std::string> blockName;
  std::string blockText;

  const auto isBreak = [this](char32_t unit) {
    return _newLineSet.contains(static_cast<char16_t>(unit));
  };
  for (std::u16string_view lineUnits : QNText::split(std::u16string_view(units), isBreak)) {
    // While a block is open, its lines bypass the tokenizer, so quotes, comment characters and the
    // line length limit have no effect on them.
    if (blockOpen) {
      const std::string line = utf8Of(lineUnits);
      if (isMultilineCommandEnd(line, blockName.value_or(std::string()))) {
        // A block whose start line gave no name is still read up to its end line, which keeps its
        // content from being taken for commands, but it is not stored.
        if (blockName) {
          if (!_multilineCommands) _multilineCommands = MultilineStore();
          (*_multilineCommands)[*blockName] = blockText;
        }
        blockOpen = false;
      } else {
        blockText += line;
        // Line breaks were removed by the split, so each content line gets a plain newline again,
        // whatever break the text used. Lines `a` and `b` are stored as "a\nb\n".
        blockText += '\n';
      }
      continue;
    }
    if (_parseMultilineCommands) {
      const std::string line = utf8Of(lineUnits);
      if (isMultilineCommandStart(line)) {
        blockName = multilineCommandNameForLine(line);
        blockText.clear();
        blockOpen = true;
        continue;
      }
    }
    // This must come before the tokenizer, which would discard the line if the prefix began with a
    // comment character. The prefix has to stand at the very start of the line, since no white
    // space is skipped before the comparison.
    if (!prefix.empty() && lineUnits.substr(0, prefix.size()) == prefix) {
      if (auto words = parseLineUnits(lineUnits.substr(prefix.size())))
        metaLines.push_back(std::move(*words));
      continue;
    }
    if (auto words = parseLineUnits(lineUnits)) commandLines.push_back(std::move(*words));
  }
  // A block still open here has no end line and is dropped.

  for (auto& words : commandLines) {
    // Only the name goes through the hook, and it does so before the allow list is consulted, so
    // that list must contain names as the hook returns them. Meta command names are stored as
    // read.
    words.front() = parseCommand(words.front());
    appendOccurrence(words, false);
  }
  for (const auto& words : metaLines) appendOccurrence(words, true);
}

// With unknown commands allowed, each name passes and the lists are not consulted. Otherwise the
// name must match an entry exactly, including case.
bool QNVPNConfiguration::acceptsName(const std::string& name, bool isMetaCommand) const {
  if (_allowUnknownCommands) return true;
  const auto& known = isMetaCommand ? _knownMetaCommands : _knownCommands;
  return std::find(known.begin(), known.end(), name) != known.end();
}

void QNVPNConfiguration::appendOccurrence(const std::vector<std::string>& words,
                                          bool isMetaCommand) {
  // `words` must not be empty: the first word is the name, the rest are its parameters.
  const std::string& name = words.front();
  if (!acceptsName(name, isMetaCommand)) return;
  auto& store = isMetaCommand ? _metaCommands : _commands;
  // A name without parameters still adds an occurrence, an empty list, and that is how a bare flag
  // is recorded as present.
  store[name].emplace_back(words.begin() + 1, words.end());
}

// --- Queries --------------------------------------------------------------

std::optional<QNVPNConfiguration::ParameterList> QNVPNConfiguration::getCommand(
    const std::string& name) const {
  // When a command is repeated, the last occurrence counts; getCommands gives them all, in the
  // order they were added.
  if (const auto* last = lastOccurrence(_commands, name)) return *last;
  return std::nullopt;
}

std::optional<std::string> QNVPNConfiguration::getFirstParameterForCommand(
    const std::string& name) const {
  const auto* last = lastOccurrence(_commands, name);
  // A command present without parameters gives nothing here, just like an absent one;
  // commandExists tells the two apart.
  if (!last || last->empty()) return std::nullopt;
  return last->front();
}

std::string QNVPNConfiguration::getFirstParameterForCommandAsString(const std::string& name) const {
  // The empty string can mean an absent command, one without parameters, or a first parameter that
  // is itself empty.
  return getFirstParameterForCommand(name).value_or(std::string());
}

std::optional<std::vector<QNVPNConfiguration::ParameterList>> QNVPNConfiguration::getCommands(
    const std::string& name) const {
  auto found = _commands.find(name);
  if (found == _commands.end()) return std::nullopt;
  return found->second;
}

bool QNVPNConfiguration::commandExists(const std::string& name) const {
  return _commands.contains(name);
}

std::optional<QNVPNConfiguration::ParameterList> QNVPNConfiguration::getMetaCommand(
    const std::string& name) const {
  // The meta command queries follow the same rules as those for commands, but look only in their
  // own store, so one name can be in both independently.
  if (const auto* last = lastOccurrence(_metaCommands, name)) return *last;
  return std::nullopt;
}

std::optional<std::string> QNVPNConfiguration::getFirstParameterForMetaCommand(
    const std::string& name) const {
  const auto* last = lastOccurrence(_metaCommands, name);
  if (!last || last->empty()) return std::nullopt;
  return last->front();
}

std::string QNVPNConfiguration::getFirstParameterForMetaCommandAsString(
    const std::string& name) const {
  return getFirstParameterForMetaCommand(name).value_or(std::string());
}

std::optional<std::vector<QNVPNConfiguration::ParameterList>> QNVPNConfiguration::getMetaCommands(
    const std::string& name) const {
  auto found = _metaCommands.find(name);
  if (found == _metaCommands.end()) return std::nullopt;
  return found->second;
}

bool QNVPNConfiguration::metaCommandExists(const std::string& name) const {
  return _metaCommands.contains(name);
}

// --- Changes --------------------------------------------------------------

void QNVPNConfiguration::setCommand(const std::string& name,
                                    const std::optional<std::vector<ParameterValue>>& parameters,
                                    bool appendIfExists, bool isMetaCommand) {
  // A refused name is dropped silently: callers get no sign that nothing was stored.
  if (!acceptsName(name, isMetaCommand)) return;
  // Absent parameters and an empty list have the same result, one occurrence with no parameters.
  ParameterList list;
  if (parameters) {
    list.reserve(parameters->size());
    for (const auto& value : *parameters) list.push_back(textOf(value));
  }
  auto& store = isMetaCommand ? _metaCommands : _commands;
  auto found = store.find(name);
  // Without `appendIfExists` the new occurrence replaces all earlier ones. For a name with three
  // occurrences, appending leaves four and setting leaves one.
  if (appendIfExists && found != store.end()) {
    found->second.push_back(std::move(list));
  } else {
    store[name] = {std::move(list)};
  }
}

void QNVPNConfiguration::setCommand(const std::string& name) {
  setCommand(name, std::nullopt, false, false);
}

void QNVPNConfiguration::setCommand(const std::string& name,
                                    const std::vector<ParameterValue>& parameters) {
  setCommand(name, parameters, false, false);
}

void QNVPNConfiguration::addCommand(const std::string& name,
                                    const std::vector<ParameterValue>& parameters) {
  setCommand(name, parameters, true, false);
}

void QNVPNConfiguration::setMetaCommand(const std::string& name) {
  setCommand(name, std::nullopt, false, true);
}

void QNVPNConfiguration::setMetaCommand(const std::string& name,
                                        const std::vector<ParameterValue>& parameters) {
  setCommand(name, parameters, false, true);
}

void QNVPNConfiguration::addMetaCommand(const std::string& name,
                                        const std::vector<ParameterValue>& parameters) {
  setCommand(name, parameters, true, true);
}

// Removes all occurrences of the name; an unknown name is no error, and the allow list is not
// consulted.
void QNVPNConfiguration::removeCommand(const std::string& name) { _commands.erase(name); }

void QNVPNConfiguration::removeMetaCommand(const std::string& name) { _metaCommands.erase(name); }

// --- Inline blocks --------------------------------------------------------

std::optional<std::string> QNVPNConfiguration::getMultilineCommand(const std::string& name) const {
  if (!_multilineCommands) return std::nullopt;
  auto found = _multilineCommands->find(name);
  if (found == _multilineCommands->end()) return std::nullopt;
  return found->second;
}

std::optional<QNVPNConfiguration::MultilineStore> QNVPNConfiguration::getMultilineCommands() const {
  return _multilineCommands;
}

void QNVPNConfiguration::setMultilineCommand(const std::string& name, const std::string& data) {
  // The store is created on demand, even while block parsing is off. In that case the block can be
  // queried, but generateRawConfigurationData does not write it.
  if (!_multilineCommands) _multilineCommands = MultilineStore();
  (*_multilineCommands)[name] = data;
}

void QNVPNConfiguration::removeMultilineCommand(const std::string& name) {
  if (_multilineCommands) _multilineCommands->erase(name);
}

// Removes the store itself, so getMultilineCommands then returns nothing instead of an empty map.
void QNVPNConfiguration::removeAllMultilineCommands() { _multilineCommands.reset(); }

bool QNVPNConfiguration::multilineCommandExists(const std::string& name) const {
  return _multilineCommands && _multilineCommands->count(name) != 0;
}

// --- Path and naming ------------------------------------------------------

std::optional<std::string> QNVPNConfiguration::getSavePathParentDirectory() const {
  if (!_filePath) return std::nullopt;
  return QNFiles::deletingLastPathComponent(*_filePath);
}

std::optional<std::string> QNVPNConfiguration::getConnectionID() const {
  // The identifier comes from the folder part of the path, not from the configuration's content,
  // so changing the path can change it.
  auto folder = getSavePathParentDirectory();
  if (!folder) return std::nullopt;
  return QNFiles::lastPathComponent(*folder);
}

std::optional<std::string> QNVPNConfiguration::displayName() const {
  // The tokenizer splits an unquoted name into several parameters, which are joined again with
  // single spaces: `name My   Home` gives "My Home". A meta command without parameters gives an
  // empty string, an absent one nothing.
  auto parameters = getMetaCommand("name");
  if (!parameters) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < parameters->size(); ++i) {
    if (i != 0) joined += ' ';
    joined += (*parameters)[i];
  }
  return joined;
}

// --- Generation -----------------------------------------------------------

std::string QNVPNConfiguration::generateString(const ParameterList& parameters) const {
  // Counterpart of parseLineUnits: it adds the quotes and backslashes which that method removes,
  // so a change to the grammar on one side needs the matching change on the other.
  std::u16string out;
  for (std::size_t index = 0; index < parameters.size(); ++index) {
    // Parameters that are not UTF-8 cannot be measured; they are written as
    // empty parameters, which the reader drops.
    const std::u16string units = QNUnicode::toUtf16(parameters[index]).value_or(std::u16string());
    // White space anywhere in a parameter would split it on reading, so such a parameter is quoted
    // as a whole.
    const bool quoted = std::any_of(units.begin(), units.end(), [this](char16_t unit) {
      return _whitespaceSet.contains(unit);
    });
    if (quoted) out.push_back(kQuotationMark);
    for (char16_t unit : units) {
      // Quotes and backslashes keep their meaning inside quotes and are escaped in both forms;
      // comment characters are plain text there and need it only outside. So `a#1` becomes `a\#1`,
      // while `a #1` becomes `"a #1"`.
      const bool escape =
          _quoteSet.contains(unit) || unit == kBackslash || (!quoted && _commentSet.contains(unit));
      if (escape) out.push_back(kBackslash);
      out.push_back(unit);
    }
    if (quoted) out.push_back(kQuotationMark);
    if (index + 1 < parameters.size()) out.push_back(u' ');
  }
  return utf8Of(out);
}

std::string QNVPNConfiguration::generateRawConfigurationData() const {
  std::string text = std::string(kGeneratedHeader) + "\n\n";
  auto appendLines = [this, &text](const std::string& lead,
                                   const std::vector<ParameterList>& occurrences) {
    for (const auto& parameters : occurrences) {
      text += lead;
      // This space is written even when no parameters follow; the reader trims it.
      text += ' ';
      text += generateString(parameters);
      text += '\n';
    }
  };

  for (const auto& [name, occurrences] : _metaCommands) {
    // The allow list is applied again on writing, because a meta command may have been stored
    // while unknown ones were still allowed.
    if (acceptsName(name, true)) appendLines(_metaCommandPrefix + " " + name, occurrences);
  }
  // Known commands appear in the order of the known list, not in the order they were read or set.
  for (const auto& name : _knownCommands) {
    auto found = _commands.find(name);
    if (found != _commands.end()) appendLines(name, found->second);
  }
  if (_allowUnknownCommands) {
    for (const auto& [name, occurrences] : _commands) {
      // Known names were written by the loop above and are passed over here, so that they do not
      // appear twice.
      if (std::find(_knownCommands.begin(), _knownCommands.end(), name) == _knownCommands.end()) {
        appendLines(name, occurrences);
      }
    }
  }
  if (_parseMultilineCommands && _multilineCommands) {
    for (const auto& [name, block] : *_multilineCommands) {
      const auto start = multilineCommandStartForName(name);
      const auto end = multilineCommandEndForName(name);
      // A block is left out unless both marker lines are available, since without them it could
      // not be recognised on reading. The hooks as defined below supply neither.
      if (!start || !end) continue;
      text += *start + "\n" + block + "\n" + *end + "\n";
    }
  }
  return text;
}

bool QNVPNConfiguration::save() {
  if (!_filePath || _filePath->empty()) return false;
  // The protocol is put into the store before the text is generated, so that it is part of what is
  // written. It replaces an earlier value and passes through the allow list like any other meta
  // command.
  if (_protocol) setMetaCommand(kProtocolMetaCommand, std::vector<ParameterValue>{*_protocol});
  return QNFiles::replaceAtomically(*_filePath, generateRawConfigurationData());
}

std::optional<QNVPNConfiguration::CommandStore> QNVPNConfiguration::getUnknownCommands() const {
  CommandStore unknown;
  for (const auto& [name, occurrences] : _commands) {
    if (std::find(_knownCommands.begin(), _knownCommands.end(), name) == _knownCommands.end()) {
      unknown.emplace(name, occurrences);
    }
  }
  // No unknown commands is reported as nothing, not as an empty store. The test uses the known
  // list alone, whether or not unknown commands are allowed.
  if (unknown.empty()) return std::nullopt;
  return unknown;
}

std::string QNVPNConfiguration::getUnknownCommandsAsString() const {
  std::string text;
  auto unknown = getUnknownCommands();
  if (!unknown) return text;
  for (const auto& [name, occurrences] : *unknown) {
    for (const auto& parameters : occurrences) {
      text += name;
      if (!parameters.empty()) {
        text += ' ';
        text += generateString(parameters);
      }
      text += '\n';
    }
  }
  return text;
}

void QNVPNConfiguration::removeUnknownCommands() {
  // getUnknownCommands returns a copy, so erasing from `_commands` inside the loop does not
  // disturb the iteration.
  auto unknown = getUnknownCommands();
  if (!unknown) return;
  for (const auto& entry : *unknown) removeCommand(entry.first);
}

// --- Hooks ----------------------------------------------------------------

std::string QNVPNConfiguration::parseCommand(const std::string& command) { return command; }

// As long as this answers false, parseRawData opens no block, and the end and name hooks are not
// reached.
bool QNVPNConfiguration::isMultilineCommandStart(const std::string&) { return false; }

bool QNVPNConfiguration::isMultilineCommandEnd(const std::string&, const std::string&) {
  return false;
}

std::optional<std::string> QNVPNConfiguration::multilineCommandNameForLine(const std::string&) {
  return std::nullopt;
}

std::optional<std::string> QNVPNConfiguration::multilineCommandStartForName(
    const std::string&) const {
  return std::nullopt;
}

std::optional<std::string> QNVPNConfiguration::multilineCommandEndForName(
    const std::string&) const {
  return std::nullopt;
}

void QNVPNConfiguration::sanitize() {}
