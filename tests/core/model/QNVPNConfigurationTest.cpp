// Reading side of QNVPNConfiguration: the line tokenizer, the file reader, the
// stores and their operations, paths, and the hooks of a specialisation.
#include "QNVPNConfiguration.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QNTestSupport.h"

namespace {

using Words = std::vector<std::string>;
using Occurrences = std::vector<std::vector<std::string>>;
using testing::ElementsAre;

// 😀: one character, two UTF-16 code units, four UTF-8 bytes.
const std::string kEmoji = "\xF0\x9F\x98\x80";

// Shared sample with one meta line, a command given twice, a quoted parameter containing a space,
// and a command without parameters. Several tests below rely on exactly these entries and on the
// five line breaks.
const char* const kExample =
    "#lumetra name Office VPN\n"
    "remote 192.0.2.1 1194\n"
    "remote 192.0.2.2 1194\n"
    "ca \"ca file.crt\"\n"
    "client\n";

// An absent value in words means the line holds no words at all; the table does not use an empty
// list for that.
struct LineCase {
  std::string line;
  std::optional<Words> words;
};

// White space separates words, and quotes only switch that off, so they may open inside a word:
// a"b e"d is the single word "ab ed". An empty pair of quotes adds no word. An unquoted # or ;
// ends the line even in the middle of a word, so "abc#def ghi" leaves "abc". A quote left open
// runs to the end of the line.
TEST(QNVPNConfigurationParseLine, SplitsLinesIntoWords) {
  // A backslash makes the next character ordinary and disappears itself; at the end of the line it
  // has nothing to protect and is simply dropped. The inputs are C++ literals, so each backslash
  // seen by the tokenizer is written twice.
  const LineCase cases[] = {
      {"\tinet 127.0.0.1 netmask 0xff000000", Words{"inet", "127.0.0.1", "netmask", "0xff000000"}},
      {"\tinet6 fe80::1%lo0 prefixlen 64 scopeid 0x1",
       Words{"inet6", "fe80::1%lo0", "prefixlen", "64", "scopeid", "0x1"}},
      {"lo0: flags=8049   mtu 16384", Words{"lo0:", "flags=8049", "mtu", "16384"}},
      {"remote 192.0.2.1 1194 udp # primary", Words{"remote", "192.0.2.1", "1194", "udp"}},
      {"ca \"my file.crt\"", Words{"ca", "my file.crt"}},
      {"a\"b e\"d", Words{"ab ed"}},
      {"x \"\" y", Words{"x", "y"}},
      {"x \\\"y", Words{"x", "\"y"}},
      {"key a\\\\b\\\\e", Words{"key", "a\\b\\e"}},
      {"\"#not;a comment\"", Words{"#not;a comment"}},
      {"abc#def ghi", Words{"abc"}},
      {"abc;def ghi", Words{"abc"}},
      {" \t  \t ", std::nullopt},
      {"", std::nullopt},
      {"# a comment line", std::nullopt},
      {"; a comment line", std::nullopt},
      {"\"unclosed quote x", Words{"unclosed quote x"}},
      {"\"\"", std::nullopt},
      // Escapes work inside quotes too, and make syntax characters ordinary.
      {"\"a\\\"b\" c\\ d e\\#f g\\;h", Words{"a\"b", "c d", "e#f", "g;h"}},
      {"\"in \\\\ quotes\"", Words{"in \\ quotes"}},
      {"trailing\\", Words{"trailing"}},
      {"\\", std::nullopt},
      // A line break inside the line (the reader never passes one) is white space.
      {"a\r\nb\n", Words{"a", "b"}},
      // Every white-space character of the set separates and is trimmed, also
      // outside ASCII; U+00A0, U+2003, U+3000 and U+0085 here.
      {"\xC2\xA0"
       "a\xE2\x80\x83"
       "b\xE3\x80\x80"
       "c\xC2\x85",
       Words{"a", "b", "c"}},
      // Neither U+200B (a format character) nor U+FEFF is white space.
      {"a\xE2\x80\x8B"
       "b \xEF\xBB\xBF",
       Words{"a\xE2\x80\x8B"
             "b",
             "\xEF\xBB\xBF"}},
      // Characters outside the BMP pass through whole.
      {kEmoji + " \"" + kEmoji + " x\"", Words{kEmoji, kEmoji + " x"}},
      {"\\" + kEmoji + "z", Words{kEmoji + "z"}},
  };
  const QNVPNConfiguration configuration;
  for (const auto& c : cases) {
    EXPECT_EQ(configuration.parseLine(c.line), c.words) << testing::PrintToString(c.line);
  }
}

// The limit is 1024 UTF-16 code units, counted before trimming. One letter and 1023 spaces make
// 1024 and pass; one more space makes 1025, and the line is refused although its only word is
// short.
TEST(QNVPNConfigurationParseLine, MeasuresTheUntrimmedLineInCodeUnits) {
  const QNVPNConfiguration configuration;
  EXPECT_EQ(configuration.parseLine("a" + std::string(1023, ' ')), Words{"a"});
  EXPECT_EQ(configuration.parseLine("a" + std::string(1024, ' ')), std::nullopt);
  // Leading white space counts as well: 1024 tabs and one letter are 1025 units.
  EXPECT_EQ(configuration.parseLine(std::string(1024, '\t') + "a"), std::nullopt);
  EXPECT_EQ(configuration.parseLine(std::string(1024, 'b')), Words{std::string(1024, 'b')});

  // 512 emoji are 1024 code units (2048 bytes): accepted; one more unit is not.
  std::string emoji;
  for (int i = 0; i < 512; ++i) emoji += kEmoji;
  EXPECT_EQ(configuration.parseLine(emoji), Words{emoji});
  EXPECT_EQ(configuration.parseLine(emoji + " "), std::nullopt);
  // 1024 two-byte characters are 1024 code units although 2048 bytes.
  std::string accented;
  for (int i = 0; i < 1024; ++i) accented += "\xC3\xA9";
  EXPECT_EQ(configuration.parseLine(accented), Words{accented});
}

// One bad sequence discards the whole line, including the valid word before it. The byte 0xFF
// cannot occur in UTF-8, and ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids.
TEST(QNVPNConfigurationParseLine, TreatsInvalidUtf8AsNoWords) {
  const QNVPNConfiguration configuration;
  EXPECT_EQ(configuration.parseLine("remote \xFF"), std::nullopt);
  EXPECT_EQ(configuration.parseLine("remote \xED\xA0\x80"), std::nullopt);
}

TEST(QNVPNConfiguration, StartsWithTheGivenFieldValues) {
  const auto configuration = QNVPNConfiguration::configuration();
  EXPECT_FALSE(configuration->getFilePath());
  EXPECT_FALSE(configuration->protocol());
  EXPECT_THAT(configuration->knownCommands(), ElementsAre("remote"));
  EXPECT_THAT(configuration->knownMetaCommands(), ElementsAre("name", "protocol"));
  EXPECT_TRUE(configuration->commands().empty());
  EXPECT_TRUE(configuration->metaCommands().empty());
  // The block store is absent at first, not merely empty, unlike the two command stores.
  EXPECT_FALSE(configuration->multilineCommands());
  EXPECT_EQ(configuration->metaCommandPrefix(), "#lumetra");
  EXPECT_EQ(configuration->maxLineLength(), 1024);
  EXPECT_TRUE(configuration->allowUnknownCommands());
  EXPECT_FALSE(configuration->parseMultilineCommands());

  const auto& lineBreaks = configuration->newLineSet();
  const auto& whitespace = configuration->whitespaceSet();
  // Line breaks must belong to the white-space set too, so that a break inside a line given to
  // parseLine still separates words.
  for (char16_t unit : {0x0A, 0x0B, 0x0C, 0x0D, 0x85, 0x2028, 0x2029}) {
    // The cast prints the code unit as a number; streaming a char16_t to a narrow stream does not
    // compile in C++20.
    EXPECT_TRUE(lineBreaks.contains(unit)) << int(unit);
    EXPECT_TRUE(whitespace.contains(unit)) << int(unit);
  }
  // These separate words but do not end a line.
  for (char16_t unit : {0x09, 0x20, 0xA0, 0x1680, 0x2000, 0x200A, 0x202F, 0x205F, 0x3000}) {
    EXPECT_FALSE(lineBreaks.contains(unit)) << int(unit);
    EXPECT_TRUE(whitespace.contains(unit)) << int(unit);
  }
  // Mostly direct neighbours of the members above, to catch ranges that are one too wide: 0x200B
  // follows 0x200A, and 0x2027 and 0x202A enclose the two Unicode separators. 0xD83D is the first
  // code unit of kEmoji, so half a pair must not count as white space.
  for (char16_t unit :
       {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x200B, 0x2027, 0x202A, 0x205E, 0xFEFF, 0xD83D}) {
    EXPECT_FALSE(whitespace.contains(unit)) << int(unit);
  }
  EXPECT_TRUE(configuration->commentSet().contains(u'#'));
  EXPECT_TRUE(configuration->commentSet().contains(u';'));
  EXPECT_FALSE(configuration->commentSet().contains(u'"'));
  EXPECT_TRUE(configuration->quoteSet().contains(u'"'));
  // A single quote is an ordinary character, so it does not group words.
  EXPECT_FALSE(configuration->quoteSet().contains(u'\''));
}

TEST(QNVPNConfiguration, ReadsTheExampleIntoTheStores) {
  auto configuration =
      QNVPNConfiguration::configurationWithData(std::string(kExample), "/x/7/config.conf");
  EXPECT_EQ(configuration->metaCommands(),
            (QNVPNConfiguration::CommandStore{{"name", {{"Office", "VPN"}}}}));
  // A store maps a name to its occurrences, and each occurrence is a list of parameters. {{}}
  // therefore means that "client" was given once without parameters, which differs from having no
  // entry.
  EXPECT_EQ(configuration->commands(),
            (QNVPNConfiguration::CommandStore{
                {"remote", {{"192.0.2.1", "1194"}, {"192.0.2.2", "1194"}}},
                {"ca", {{"ca file.crt"}}},
                {"client", {{}}},
            }));
  EXPECT_EQ(configuration->getCommands("remote"),
            (Occurrences{{"192.0.2.1", "1194"}, {"192.0.2.2", "1194"}}));
  EXPECT_EQ(configuration->getCommand("remote"), (Words{"192.0.2.2", "1194"}));
  EXPECT_EQ(configuration->getFirstParameterForCommand("remote"), "192.0.2.2");
  EXPECT_TRUE(configuration->commandExists("client"));
  EXPECT_EQ(configuration->getCommand("client"), Words{});
  // A command without parameters and a missing command both have no first parameter. The AsString
  // variant turns both into an empty text, so only commandExists or getCommand can tell them
  // apart.
  EXPECT_EQ(configuration->getFirstParameterForCommand("client"), std::nullopt);
  EXPECT_EQ(configuration->getFirstParameterForCommandAsString("client"), "");
  EXPECT_EQ(configuration->getFirstParameterForCommandAsString("remote"), "192.0.2.2");
  // The display name joins the words of the name entry with a space, whereas
  // getFirstParameterForMetaCommand gives only "Office".
  EXPECT_EQ(configuration->displayName(), "Office VPN");
  EXPECT_EQ(configuration->getFilePath(), "/x/7/config.conf");

  // Names without an entry, in both stores.
  EXPECT_FALSE(configuration->commandExists("name"));
  EXPECT_EQ(configuration->getCommand("missing"), std::nullopt);
  EXPECT_EQ(configuration->getCommands("missing"), std::nullopt);
  EXPECT_EQ(configuration->getFirstParameterForCommandAsString("missing"), "");
  EXPECT_TRUE(configuration->metaCommandExists("name"));
  EXPECT_FALSE(configuration->metaCommandExists("remote"));
  EXPECT_EQ(configuration->getMetaCommand("name"), (Words{"Office", "VPN"}));
  EXPECT_EQ(configuration->getMetaCommands("name"), (Occurrences{{"Office", "VPN"}}));
  EXPECT_EQ(configuration->getFirstParameterForMetaCommand("name"), "Office");
  EXPECT_EQ(configuration->getFirstParameterForMetaCommand("protocol"), std::nullopt);
  EXPECT_EQ(configuration->getFirstParameterForMetaCommandAsString("protocol"), "");
  EXPECT_EQ(configuration->getMetaCommands("protocol"), std::nullopt);
}

// The same sample is rewritten with other line ends and must fill the stores exactly as the LF
// text does. The empty lines that CR LF pairs or trailing breaks produce hold no words and so add
// nothing.
TEST(QNVPNConfiguration, ReadsLineEndsOfEveryKindAlike) {
  const auto lf = QNVPNConfiguration::configurationWithData(std::string(kExample), std::nullopt);
  std::string crlf, cr, unicodeBreaks;
  int turn = 0;
  for (char ch : std::string(kExample)) {
    crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    cr += ch == '\n' ? std::string("\r") : std::string(1, ch);
    // U+2028, U+0085, vertical tab and form feed in turn.
    const char* breaks[] = {"\xE2\x80\xA8", "\xC2\x85", "\v", "\f"};
    // turn moves on only at a line break, because the conditional evaluates just the chosen side.
    // The five breaks of the sample thus use all four forms, with U+2028 twice.
    unicodeBreaks += ch == '\n' ? std::string(breaks[turn++ % 4]) : std::string(1, ch);
  }
  for (const auto& text : {crlf, cr, unicodeBreaks, crlf + "\r\n\r\n"}) {
    const auto other = QNVPNConfiguration::configurationWithData(text, std::nullopt);
    EXPECT_EQ(other->commands(), lf->commands()) << testing::PrintToString(text);
    EXPECT_EQ(other->metaCommands(), lf->metaCommands()) << testing::PrintToString(text);
  }
}

// The prefix is matched against the raw line, with its case and before trimming, and no space is
// needed after it: "#lumetraname x" still gives the name "name". A line that misses the match
// starts with # once trimmed, so it is an ordinary comment and not a command.
TEST(QNVPNConfiguration, RecognisesMetaLinesOnlyByTheExactPrefixAtTheStart) {
  struct Case {
    std::string line;
    QNVPNConfiguration::CommandStore meta;
    QNVPNConfiguration::CommandStore commands;
  };
  // In the length cases the space after the prefix counts too: with 1023 letters the rest is 1024
  // units and accepted, with 1024 letters it is 1025 and refused. What follows the prefix goes
  // through the same comment rule, so "#lumetra #name x" yields nothing.
  const Case cases[] = {
      {"#lumetra name x", {{"name", {{"x"}}}}, {}},
      {"#lumetraname x", {{"name", {{"x"}}}}, {}},
      {"#lumetra\tname \"a b\" # trailing comment", {{"name", {{"a b"}}}}, {}},
      {" #lumetra name x", {}, {}},
      {"\t#lumetra name x", {}, {}},
      {"#LUMETRA name x", {}, {}},
      {"#Lumetra name x", {}, {}},
      {"#lumetra", {}, {}},
      {"#lumetra   ", {}, {}},
      {"#lumetra #name x", {}, {}},
      {"#lumetra custom", {{"custom", {{}}}}, {}},
      {";lumetra name x", {}, {}},
      // The limit applies to what follows the prefix.
      {"#lumetra " + std::string(1023, 'n'), {{std::string(1023, 'n'), {{}}}}, {}},
      {"#lumetra " + std::string(1024, 'n'), {}, {}},
  };
  for (const auto& c : cases) {
    const auto configuration = QNVPNConfiguration::configurationWithData(c.line, std::nullopt);
    EXPECT_EQ(configuration->metaCommands(), c.meta) << c.line;
    EXPECT_EQ(configuration->commands(), c.commands) << c.line;
  }
}

TEST(QNVPNConfiguration, IgnoresLinesWithoutWords) {
  // Two of these lines fail on length alone. The second is 7 characters of "remote " plus 1018
  // letters, 1025 in all, and it is dropped whole instead of being cut to a usable command.
  const std::string text =
      "\n   \n# comment\n; comment\n#-- Configuration Generated By Lumetra --#\n" +
      std::string(1025, 'x') + "\nremote " + std::string(1018, 'y') + "\n\"\"\n";
  const auto configuration = QNVPNConfiguration::configurationWithData(text, std::nullopt);
  EXPECT_TRUE(configuration->commands().empty());
  EXPECT_TRUE(configuration->metaCommands().empty());
  EXPECT_FALSE(configuration->multilineCommands());
}

// Reading does not clear the command stores first. One occurrence set by hand plus two from each
// of two readings makes five, in that order, so a caller who wants a fresh state needs a new
// object.
TEST(QNVPNConfiguration, ReadingAppendsAfterWhatTheStoresHold) {
  auto configuration = QNVPNConfiguration::configuration();
  configuration->setCommand("remote", {"10.0.0.1"});
  configuration->parseRawData(std::string(kExample));
  configuration->parseRawData(std::string(kExample));
  EXPECT_EQ(configuration->getCommands("remote"), (Occurrences{{"10.0.0.1"},
                                                               {"192.0.2.1", "1194"},
                                                               {"192.0.2.2", "1194"},
                                                               {"192.0.2.1", "1194"},
                                                               {"192.0.2.2", "1194"}}));
  EXPECT_EQ(configuration->getCommand("remote"), (Words{"192.0.2.2", "1194"}));
  // Occurrences without parameters are kept one by one and not merged.
  EXPECT_EQ(configuration->getCommands("client"), (Occurrences{{}, {}}));
  EXPECT_EQ(configuration->getMetaCommands("name"),
            (Occurrences{{"Office", "VPN"}, {"Office", "VPN"}}));
}

TEST(QNVPNConfiguration, AbsentOrNonUtf8TextChangesNothing) {
  auto configuration = QNVPNConfiguration::configurationWithData(std::nullopt, "/a/b");
  EXPECT_TRUE(configuration->commands().empty());
  EXPECT_TRUE(configuration->metaCommands().empty());
  // The path is stored even though there was no text to read.
  EXPECT_EQ(configuration->getFilePath(), "/a/b");

  // The first line is valid by itself, but the text is rejected as a whole, so nothing from it
  // reaches the store.
  configuration->parseRawData(std::string("remote 1\nclient \xFF\n"));
  EXPECT_TRUE(configuration->commands().empty());
}

TEST(QNVPNConfiguration, SetsAndAddsOccurrences) {
  auto configuration =
      QNVPNConfiguration::configurationWithData(std::string(kExample), std::nullopt);
  // Setting replaces both occurrences read from the sample, and numbers are stored as text.
  configuration->setCommand("remote", {"a", std::int64_t{1194}});
  EXPECT_EQ(configuration->getCommands("remote"), (Occurrences{{"a", "1194"}}));
  configuration->addCommand("remote", {"b"});
  EXPECT_EQ(configuration->getCommands("remote"), (Occurrences{{"a", "1194"}, {"b"}}));
  // A whole floating-point number loses its fraction, so 2.0 is stored as "2" while 1.5 stays. A
  // text with a space remains one parameter and is not split again.
  configuration->addCommand("new", {1, -2, 1.5, 2.0, std::string("x y")});
  EXPECT_EQ(configuration->getCommands("new"), (Occurrences{{"1", "-2", "1.5", "2", "x y"}}));

  // Leaving out the parameters still creates an occurrence, an empty one, so the command exists
  // afterwards.
  configuration->setCommand("float");
  EXPECT_TRUE(configuration->commandExists("float"));
  EXPECT_EQ(configuration->getCommands("float"), (Occurrences{{}}));
  EXPECT_EQ(configuration->getFirstParameterForCommand("float"), std::nullopt);
  // With the extra arguments this call appends a second empty occurrence instead of replacing the
  // first.
  configuration->setCommand("float", std::nullopt, true, false);
  EXPECT_EQ(configuration->getCommands("float"), (Occurrences{{}, {}}));

  configuration->setMetaCommand("name", {"Home"});
  configuration->addMetaCommand("name", {"Home", "2"});
  EXPECT_EQ(configuration->getMetaCommands("name"), (Occurrences{{"Home"}, {"Home", "2"}}));
  // The last occurrence supplies the name: "Home" and "2" win over the earlier "Home".
  EXPECT_EQ(configuration->displayName(), "Home 2");
  // An entry without words gives an empty display name; only removing the entry makes the name
  // absent.
  configuration->setMetaCommand("name");
  EXPECT_EQ(configuration->displayName(), "");
  configuration->removeMetaCommand("name");
  EXPECT_EQ(configuration->displayName(), std::nullopt);

  configuration->removeCommand("remote");
  // Removing a name that has no entry is allowed and changes nothing.
  configuration->removeCommand("never-there");
  EXPECT_FALSE(configuration->commandExists("remote"));
  EXPECT_TRUE(configuration->commandExists("ca"));
}

// Looking up or removing a block does not create the store; only setting one does. Callers can
// therefore tell "no store" from "a store without blocks".
TEST(QNVPNConfiguration, KeepsInlineBlocksInAStoreMadeWhenNeeded) {
  auto configuration = QNVPNConfiguration::configuration();
  EXPECT_FALSE(configuration->multilineCommandExists("ca"));
  EXPECT_EQ(configuration->getMultilineCommands(), std::nullopt);
  configuration->removeMultilineCommand("ca");
  EXPECT_EQ(configuration->getMultilineCommands(), std::nullopt);

  configuration->setMultilineCommand("ca", "one\n");
  // Each name holds a single text, so the second call replaces "one\n" instead of adding an
  // occurrence as commands do.
  configuration->setMultilineCommand("ca", "two\n");
  configuration->setMultilineCommand("key", "k");
  EXPECT_TRUE(configuration->multilineCommandExists("ca"));
  EXPECT_EQ(configuration->getMultilineCommand("ca"), "two\n");
  EXPECT_EQ(configuration->getMultilineCommand("cert"), std::nullopt);
  configuration->removeMultilineCommand("key");
  EXPECT_EQ(configuration->getMultilineCommands(),
            (QNVPNConfiguration::MultilineStore{{"ca", "two\n"}}));

  // Reading without block recognition leaves the block store alone.
  configuration->parseRawData(std::string("remote x\n"));
  EXPECT_TRUE(configuration->multilineCommandExists("ca"));

  configuration->removeAllMultilineCommands();
  EXPECT_FALSE(configuration->multilineCommandExists("ca"));
  // Removing all blocks drops the store itself, so the result is absent and not an empty map.
  EXPECT_EQ(configuration->getMultilineCommands(), std::nullopt);
}

// Trailing slashes are ignored, the last component is cut off to give the folder, and the last
// component of that folder is the connection id. "/data/configs/7///" therefore names the item 7,
// with the folder "/data/configs" and the id "configs". A bare file name gives empty texts, the
// root stays "/", and an absent path gives absent results.
TEST(QNVPNConfiguration, DerivesFolderAndConnectionIdFromThePath) {
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> folder;
    std::optional<std::string> connection;
  };
  const Case cases[] = {
      {"/data/configs/7/config.conf", "/data/configs/7", "7"},
      {"/data/configs/7/config.conf/", "/data/configs/7", "7"},
      {"/data/configs/7//config.conf", "/data/configs/7", "7"},
      {"/data/configs/7///", "/data/configs", "configs"},
      {"relative/7/config.conf", "relative/7", "7"},
      {"7/config.conf", "7", "7"},
      {"config.conf", "", ""},
      {"/config.conf", "/", "/"},
      {"/", "/", "/"},
      {"///", "/", "/"},
      {"", "", ""},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  // One object serves all cases, so the folder and the id must follow the current path and not one
  // seen earlier.
  auto configuration = QNVPNConfiguration::configuration();
  for (const auto& c : cases) {
    configuration->setFilePath(c.path);
    EXPECT_EQ(configuration->getFilePath(), c.path);
    EXPECT_EQ(configuration->getSavePathParentDirectory(), c.folder) << c.path.value_or("(absent)");
    EXPECT_EQ(configuration->getConnectionID(), c.connection) << c.path.value_or("(absent)");
  }
}

TEST(QNVPNConfiguration, ReadsAFileAndLeavesTheStoresAloneWhenItCannot) {
  QNTest::TempDir dir;
  ASSERT_TRUE(QNTest::writeFile(dir.file("good.conf"), std::string(kExample)));
  // 0xC3 opens a two-byte sequence that "(" cannot continue, so the text is not UTF-8 although its
  // first line is valid.
  ASSERT_TRUE(QNTest::writeFile(dir.file("bad.conf"), "remote 1\n\xC3(\n"));
  // Opening a FIFO for reading normally blocks until a writer comes, so a reader that did not
  // guard against it would hang this test.
  ASSERT_EQ(::mkfifo(dir.file("fifo.conf").c_str(), 0600), 0);
  // The descriptors are counted once the files exist; the same set at the end shows that neither
  // the successful nor the failed readings leave one open.
  const auto before = QNTest::openDescriptors();

  auto configuration = QNVPNConfiguration::configurationWithFile(dir.file("good.conf"));
  EXPECT_EQ(configuration->getCommands("remote"),
            (Occurrences{{"192.0.2.1", "1194"}, {"192.0.2.2", "1194"}}));
  EXPECT_EQ(configuration->getFilePath(), dir.file("good.conf"));

  // With false the path is kept but the file is not read, so the stores stay empty until parse is
  // called.
  const auto unread = QNVPNConfiguration::configurationWithFile(dir.file("good.conf"), false);
  EXPECT_TRUE(unread->commands().empty());
  EXPECT_EQ(unread->getFilePath(), dir.file("good.conf"));

  // auto makes a copy here. A reference would compare the store with itself and hide changes.
  const auto stores = configuration->commands();
  // The paths cover bad UTF-8, a missing file, a directory, a FIFO and a device that never reaches
  // its end. The last would keep an unbounded reader busy for ever.
  for (const auto& path : {dir.file("bad.conf"), dir.file("missing.conf"), dir.path(),
                           dir.file("fifo.conf"), std::string("/dev/zero")}) {
    configuration->setFilePath(path);
    // Since reading appends, even a partly accepted file would show as an additional occurrence in
    // the comparison.
    configuration->parse();
    EXPECT_EQ(configuration->commands(), stores) << path;
  }
  // Parsing without a path does nothing and leaves earlier entries in place.
  configuration->setFilePath(std::nullopt);
  configuration->parse();
  EXPECT_EQ(configuration->commands(), stores);
  EXPECT_EQ(QNTest::openDescriptors(), before);
}

TEST(QNVPNConfiguration, LeavesTheStoresAloneWhenTheFileIsNotReadable) {
  QNTest::TempDir dir;
  ASSERT_TRUE(QNTest::writeFile(dir.file("locked.conf"), std::string(kExample)));
  ASSERT_TRUE(QNTest::writeFile(dir.file("open.conf"), std::string(kExample)));
  // The child must still be able to enter the directory after giving up root; otherwise open.conf
  // would be unreadable as well and the check would fail for the wrong reason.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.file("locked.conf").c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir.file("open.conf").c_str(), 0644), 0);

  // Root reads every file, so the check runs in a child that has given up root.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child has to leave through _exit. Returning would run the destructor of dir, removing the
  // files the parent still uses, and would carry on with the remaining tests in a second process.
  if (child == 0) {
    // The group is changed first because a process that has given up root may no longer change it.
    // Status 2 marks a failure to switch, as distinct from status 1 for a failed check. Without
    // root there is nothing to give up.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    const auto locked = QNVPNConfiguration::configurationWithFile(dir.file("locked.conf"));
    const auto open = QNVPNConfiguration::configurationWithFile(dir.file("open.conf"));
    // The readable file serves as a control: empty stores for locked.conf prove something only if
    // reading works in the same child.
    const bool ok = locked->commands().empty() && locked->metaCommands().empty() &&
                    open->commandExists("remote");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has a meaning only when the child ended normally, so a crash is caught here
  // first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Only known names are accepted; the flag can be turned afterwards so the
// writer can be shown a store holding unknown names.
class StrictConfiguration : public QNVPNConfiguration {
 public:
  // The constructor runs before the factory passes any text to the object, so the very first
  // reading already refuses unknown names.
  StrictConfiguration() { _allowUnknownCommands = false; }
  void allowUnknown(bool allow) { _allowUnknownCommands = allow; }
};

TEST(QNVPNConfiguration, RefusesUnknownNamesWhenTheClassSaysSo) {
  auto configuration = QNVPNConfiguration::configurationWithData<StrictConfiguration>(
      std::string("#lumetra name A\n#lumetra other B\nremote x\nclient\n#lumetra protocol udp\n"),
      std::nullopt);
  // "name" and "protocol" are the known meta names, so "other" is dropped. Among the commands only
  // "remote" is known, so "client" goes as well, without stopping the reading.
  EXPECT_EQ(configuration->metaCommands(),
            (QNVPNConfiguration::CommandStore{{"name", {{"A"}}}, {"protocol", {{"udp"}}}}));
  EXPECT_EQ(configuration->commands(), (QNVPNConfiguration::CommandStore{{"remote", {{"x"}}}}));

  // Setting and adding go through the same check as reading: unknown names are ignored without an
  // error, while "remote" still gains its second occurrence.
  configuration->setCommand("client");
  configuration->addCommand("dev", {"tun"});
  configuration->setMetaCommand("other");
  configuration->addCommand("remote", {"y"});
  EXPECT_EQ(configuration->commands(),
            (QNVPNConfiguration::CommandStore{{"remote", {{"x"}, {"y"}}}}));
  EXPECT_FALSE(configuration->metaCommandExists("other"));
}

// A specialisation whose hooks open and close inline blocks written as <name>
// ... </name>, and whose command names are case-insensitive.
class BlockConfiguration : public QNVPNConfiguration {
 public:
  // Turns on block recognition, which is off in the base class; without it the reader would treat
  // the marker lines as commands.
  BlockConfiguration() { _parseMultilineCommands = true; }

  std::string parseCommand(const std::string& command) override {
    // The count lets a test see which lines the reader hands to this hook.
    ++parseCommandCalls;
    std::string lower = command;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return lower;
  }
  bool isMultilineCommandStart(const std::string& line) override {
    // The size is checked first, so front, back and line[1] are only used on lines that have them.
    // It also keeps "<>" from opening a block, and the slash test does the same for closing lines.
    return line.size() > 2 && line.front() == '<' && line[1] != '/' && line.back() == '>';
  }
  bool isMultilineCommandEnd(const std::string& line, const std::string& command) override {
    // Only the end line of the open block's own name closes it, so other markers inside remain
    // part of the text.
    return line == "</" + command + ">";
  }
  std::optional<std::string> multilineCommandNameForLine(const std::string& line) override {
    // A start line without a name still opens a block; its content is consumed but not stored.
    if (line == "<nameless>") return std::nullopt;
    // Strips the brackets: "<ca>" has 4 characters, and 2 from position 1 are "ca". The start
    // check guarantees more than 2 characters.
    return line.substr(1, line.size() - 2);
  }
  std::optional<std::string> multilineCommandStartForName(const std::string& name) const override {
    // An absent start line tells the writer to leave this block out.
    if (name == "unwritable") return std::nullopt;
    return "<" + name + ">";
  }
  std::optional<std::string> multilineCommandEndForName(const std::string& name) const override {
    return "</" + name + ">";
  }

  int parseCommandCalls = 0;
};

TEST(QNVPNConfigurationHooks, ReaderCallsTheObjectsOwnHooks) {
  auto configuration = QNVPNConfiguration::configuration<BlockConfiguration>();
  configuration->setMultilineCommand("old", "dropped when reading starts\n");
  // The lines mix CR LF and LF on purpose, and contain one block without a name and one that is
  // never closed, to show which of them reach the stores.
  configuration->parseRawData(
      std::string("REMOTE 192.0.2.1 1194\r\n"
                  "<ca>\r\n"
                  "-----BEGIN-----\r\n"
                  "# kept: no comments inside a block\r\n"
                  "</ca>\r\n"
                  "<nameless>\n"
                  "swallowed\n"
                  "</>\n"
                  "#lumetra Name x\n"
                  "<key>\n"
                  "never closed\n"));
  // Only the REMOTE line reaches parseCommand. Marker lines, the content of blocks and meta lines
  // do not, so the count stays at 1.
  EXPECT_EQ(configuration->parseCommandCalls, 1);
  EXPECT_EQ(configuration->commands(),
            (QNVPNConfiguration::CommandStore{{"remote", {{"192.0.2.1", "1194"}}}}));
  // Meta names do not go through parseCommand.
  EXPECT_EQ(configuration->metaCommands(), (QNVPNConfiguration::CommandStore{{"Name", {{"x"}}}}));
  // The CR LF pairs leave empty lines inside the block; the open block at the
  // end and the nameless one are not stored.
  EXPECT_EQ(configuration->getMultilineCommands(),
            (QNVPNConfiguration::MultilineStore{
                {"ca", "\n-----BEGIN-----\n\n# kept: no comments inside a block\n\n"}}));

  // Reading again replaces the block store as a whole.
  configuration->parseRawData(
      std::string("<tls-auth>\nA\n</tls-auth>\n<tls-auth>\nB\n</tls-auth>\n"));
  // Within one reading a later block of the same name replaces the earlier one, so only "B\n"
  // remains. The "ca" block of the previous reading is gone too.
  EXPECT_EQ(configuration->getMultilineCommands(),
            (QNVPNConfiguration::MultilineStore{{"tls-auth", "B\n"}}));
  configuration->parseRawData(std::nullopt);
  // Even absent text starts a new reading here, so the old blocks go. The store is now present but
  // empty, not absent.
  EXPECT_EQ(configuration->getMultilineCommands(), QNVPNConfiguration::MultilineStore{});
}

// The hooks are virtual and must be called on a fully built object. A base constructor that parsed
// by itself would reach only the base versions, and "Remote" would keep its capital and the block
// would be lost.
TEST(QNVPNConfigurationHooks, InitialisersReadThroughTheSpecialisation) {
  QNTest::TempDir dir;
  ASSERT_TRUE(QNTest::writeFile(dir.file("c.conf"), "Remote a\n<ca>\nX\n</ca>\n"));
  const auto fromFile =
      QNVPNConfiguration::configurationWithFile<BlockConfiguration>(dir.file("c.conf"));
  EXPECT_EQ(fromFile->getCommands("remote"), (Occurrences{{"a"}}));
  EXPECT_EQ(fromFile->getMultilineCommand("ca"), "X\n");

  const auto fromData = QNVPNConfiguration::configurationWithData<BlockConfiguration>(
      std::string("<ca>\nY\n</ca>\n"), "/p");
  EXPECT_EQ(fromData->getMultilineCommand("ca"), "Y\n");

  // The same text through the base class: no blocks, the lines are commands.
  const auto plain = QNVPNConfiguration::configurationWithFile(dir.file("c.conf"));
  // The base class has recognition switched off, so it creates no block store and keeps the
  // capital in "Remote".
  EXPECT_FALSE(plain->multilineCommands());
  EXPECT_TRUE(plain->commandExists("Remote"));
  EXPECT_TRUE(plain->commandExists("<ca>"));
}

TEST(QNVPNConfigurationHooks, WriterCallsTheObjectsOwnHooks) {
  auto configuration = QNVPNConfiguration::configuration<BlockConfiguration>();
  configuration->setCommand("remote", {"192.0.2.1"});
  // This text lacks a final line break, so the writer has to add one to keep "</ca>" on a line of
  // its own.
  configuration->setMultilineCommand("ca", "line 1\nline 2");
  configuration->setMultilineCommand("unwritable", "no start line\n");
  // The generated text has a fixed header and an empty line, then the commands, then the blocks.
  // The block named "unwritable" vanishes completely, content included, because its hook gives no
  // start line.
  EXPECT_EQ(configuration->generateRawConfigurationData(),
            "#-- Configuration Generated By Lumetra --#\n\n"
            "remote 192.0.2.1\n"
            "<ca>\nline 1\nline 2\n</ca>\n");

  // The base class never writes blocks, even when it holds some.
  auto plain = QNVPNConfiguration::configuration();
  plain->setMultilineCommand("ca", "x");
  // Only the header remains: a block held by the object is not enough, since recognition is off in
  // the base class.
  EXPECT_EQ(plain->generateRawConfigurationData(),
            "#-- Configuration Generated By Lumetra --#\n\n");
}

}  // namespace
