/*
 * Tests a settings store from text through lookup and edits to saved bytes. Strings are parsed in
 * memory, while file tests load and save inside a temporary directory and compare what is on disk.
 * A store saves to the path it was loaded from, so one made from a string cannot be saved.
 * Reading, editing and saving share the same line limit and name rules, and several tests check
 * that what an edit accepts can be read again. Log capture covers the warnings that return values
 * do not carry.
 */
#include "libconf/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "liblog/log2.h"

namespace {

using strings = std::vector<std::string>;
// The UTF-8 byte order mark. The reader skips it at the start of the text and a save puts it
// first, even in a file that had none.
constexpr const char* kBom = "\xEF\xBB\xBF";

// Records every line logged from dbg up, so tests can check the warnings that
// are part of the store's contract.
struct log_capture : qztest::log_capture {
    // Lives as long as its scope, so it is declared just before the call whose log lines a test
    // wants to see.
    log_capture() : qztest::log_capture(LOG2_DBG) {}
};

// A fresh directory per test, removed with its files afterwards.
class ConfFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qz_conf_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // The quotes keep the path one word for the shell.
        const std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string write(const std::string& name, const std::string& bytes) const {
        // The stream is a temporary that is destroyed at the end of this statement, so the bytes
        // are flushed and the file closed before the path is returned. An existing file is emptied
        // first.
        std::ofstream(path(name), std::ios::binary) << bytes;
        return path(name);
    }
    static std::string read(const std::string& file) {
        // Binary mode keeps line ends as they are. A file that cannot be opened also gives an
        // empty string.
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static std::string fixture(const std::string& name) { return std::string(QZ_TEST_DATA) + "/conf/" + name; }

    std::string dir_;
};

conf_ptr parse(const std::string& text) { return conf_ptr(conf_load_str(text)); }

// Asks with a null default, so an absent key shows as "<missing>" and stays distinct from a key
// that is present with an empty value.
std::string get(const conf_ptr& c, const char* section, const char* key) {
    const char* v = conf_get_str(c.get(), section, key, nullptr);
    return v ? v : "<missing>";
}

}  // namespace

// Each row is a whole file, one lookup and the text it must give. A comment sign ends a value
// unless it stands inside closed quotes, and a quote that is never closed stays in the value as
// text. A section name ends at the first "]". Joining lines drops the backslash and the line end
// but keeps the blanks around them: "a " and "  b" give "a", three blanks, "b". A backslash at the
// very end of the input is dropped too.
TEST(IniRead, LineForms) {
    struct Case {
        const char* text;
        const char* section;
        const char* key;
        const char* want;
    } cases[] = {
        {"[s]\nk = v ; note\n", "s", "k", "v"},
        {"[s]\nk = v# note\n", "s", "k", "v"},
        {"[s]\nk = \"a ; b \" ; note\n", "s", "k", "a ; b "},
        {"[s]\nk = 'x#y'\n", "s", "k", "x#y"},
        {"[s]\nk = \"\"\n", "s", "k", ""},
        {"[s]\nk = ''\n", "s", "k", ""},
        {"[s]\nk = ; nothing\n", "s", "k", ""},
        {"[s]\nk =\n", "s", "k", ""},
        {"[s]\nk = a=b=c\n", "s", "k", "a=b=c"},
        {"[s]\nk = \"open\n", "s", "k", "\"open"},
        {"[s]\n  key name  =  two words  \n", "s", "key name", "two words"},
        {"top = 1\n[s]\n", "", "top", "1"},
        {"[ spaced name ]\nk=1\n", "spaced name", "k", "1"},
        {"[a]b]\nk=1\n", "a", "k", "1"},
        {"[s]\r\nk = v\r\n", "s", "k", "v"},
        {"\xEF\xBB\xBF[s]\nk=v\n", "s", "k", "v"},
        {"[s]\nk = 1\nk = 2\n", "s", "k", "2"},
        {"[s]\nk = a \\\n  b\n", "s", "k", "a   b"},
        {"[s]\nk = a\\\nb\\\nc\n", "s", "k", "abc"},
        {"[s]\nk = last\\", "s", "k", "last"},
        // A comment ending in "\" does not take the next line with it.
        {"[s]\n# dir C:\\temp\\\nk = v\n", "s", "k", "v"},
        // Lines that fit no form are skipped; the rest of the file is used.
        {"[s]\nno equals sign\n= no key\nk = v\n", "s", "k", "v"},
        // A section name with a tab cannot be told from a key: its keys are
        // skipped rather than filed under a wrong section.
        {"[a\tb]\nk = v\n", "a", "b\tk", "<missing>"},
        {"[a\tb]\nk = v\n[c]\nk = w\n", "c", "k", "w"},
    };
    for (const auto& c : cases) {
        conf_ptr store = parse(c.text);
        // Odd lines never fail the load in these cases; they only change what the lookup finds.
        ASSERT_TRUE(store) << c.text;
        EXPECT_EQ(get(store, c.section, c.key), c.want) << c.text;
    }
}

TEST(IniRead, NamesAreCaseSensitive) {
    conf_ptr store = parse("[Net]\nPort = 1\n");
    EXPECT_EQ(get(store, "Net", "Port"), "1");
    EXPECT_EQ(get(store, "net", "Port"), "<missing>");
    EXPECT_EQ(get(store, "Net", "port"), "<missing>");
    EXPECT_TRUE(conf_section_exists(store.get(), "Net"));
    EXPECT_FALSE(conf_section_exists(store.get(), "NET"));
}

// The default stands in only for an absent key: "empty =" is present and gives "". A null store
// answers lookups as if it held nothing, and freeing it does nothing.
TEST(IniRead, MissingKeyGivesDefaultAndNullStoreIsSafe) {
    conf_ptr store = parse("[s]\nempty =\n");
    EXPECT_STREQ(conf_get_str(store.get(), "s", "nope", "dflt"), "dflt");
    EXPECT_EQ(conf_get_str(store.get(), "s", "nope", nullptr), nullptr);
    EXPECT_STREQ(conf_get_str(store.get(), "s", "empty", "dflt"), "");
    EXPECT_STREQ(conf_get_str(nullptr, "s", "k", "dflt"), "dflt");
    EXPECT_EQ(conf_get_int(nullptr, "s", "k", 9), 9);
    EXPECT_TRUE(conf_sections(nullptr).empty());
    conf_free(nullptr);
}

TEST(IniRead, LineLimit) {
    // 1022 bytes plus the line end fill the 1024-byte line buffer; one more
    // byte fails the whole load, wherever the line is and however it ends.
    const std::string fits = "k=" + std::string(1020, 'x');
    // "k=" takes 2 bytes, so 1020 more make 1022 and 1021 make 1023, one too many.
    const std::string over = "k=" + std::string(1021, 'x');
    struct Case {
        std::string text;
        bool loads;
    } cases[] = {
        {"[s]\n" + fits + "\n", true},
        {"[s]\n" + fits, true},
        {"[s]\n" + over + "\n", false},
        {"[s]\n" + over, false},
        {"[s]\nk=" + std::string(1098, 'x') + "\nok=1\n", false},
        {"[s]\n# " + std::string(1098, 'x') + "\n", false},
        // A continued line shares the buffer with the text it continues.
        {"[s]\nk=" + std::string(600, 'x') + "\\\n" + std::string(420, 'y') + "\n", true},
        {"[s]\nk=" + std::string(600, 'x') + "\\\n" + std::string(421, 'y') + "\n", false},
    };
    // For the joined rows the backslash does not count: 2 + 600 + 420 is 1022 and loads, while 421
    // makes 1023 and fails.
    for (const auto& c : cases) {
        vperror err;
        conf_ptr store(conf_load_str(c.text, CONF_TYPE_INI, &err));
        EXPECT_EQ(store != nullptr, c.loads) << c.text.size();
        // A refused load must also fill in the error, not just return null.
        if (!c.loads) { EXPECT_NE(err.code, 0); }
    }
    // Declared after the loop so that it holds only the message of the next load. The long line is
    // the third one, hence the "(3)".
    log_capture log;
    conf_ptr store = parse("[s]\na=1\n" + over + "\n");
    EXPECT_FALSE(store);
    EXPECT_TRUE(log.contains("input line too long in (3): ")) << log.all();
    // Checks the content as well as the success: no byte is lost or added where the two lines
    // meet.
    EXPECT_EQ(get(parse("[s]\nk=" + std::string(600, 'x') + "\\\n" + std::string(420, 'y') + "\n"), "s", "k"),
              std::string(600, 'x') + std::string(420, 'y'));
}

// The default of 55 is for an absent key only. A value that is present but is no 32-bit decimal
// number gives 0 and a log line, and a number out of range is not cut to the nearest limit:
// 2147483648 gives 0, not 2147483647.
TEST(IniRead, GetInt) {
    struct Case {
        const char* value;  // null: key absent
        int32_t want;
        const char* logged;  // logged text, or null
    } cases[] = {
        {"  42  ", 42, nullptr},
        {"+7", 7, nullptr},
        {"-13", -13, nullptr},
        {"007", 7, nullptr},
        {"2147483647", INT32_MAX, nullptr},
        {"-2147483648", INT32_MIN, nullptr},
        {nullptr, 55, nullptr},
        {"4x2", 0, "illegal char [4x2]"},
        {"0x10", 0, "illegal char [0x10]"},
        {"1 2", 0, "illegal char [1 2]"},
        {"+", 0, "illegal char [+]"},
        {"--1", 0, "illegal char [--1]"},
        {"", 0, "null str []"},
        {"2147483648", 0, "out of the 32-bit range"},
        {"-2147483649", 0, "out of the 32-bit range"},
        {"99999999999999999999999", 0, "out of the 32-bit range"},
    };
    for (const auto& c : cases) {
        log_capture log;
        conf_ptr store = parse("[s]\n");
        // Sets the text directly instead of parsing it from a line, so the blanks in "  42  " are
        // not taken off by the line reader.
        if (c.value) { ASSERT_EQ(conf_set_str(store.get(), "s", "n", c.value), 0); }
        EXPECT_EQ(conf_get_int(store.get(), "s", "n", 55), c.want) << (c.value ? c.value : "absent");
        // Rows without a message do not check the log at all.
        if (c.logged) { EXPECT_TRUE(log.contains(c.logged)) << log.all(); }
    }
}

TEST(IniEdit, SetListDeleteRename) {
    // The names are deliberately out of alphabetical order, so the lists below can only match if
    // the order of the text is kept.
    conf_ptr store = parse("[b]\nz = 1\ny = 2\n[a]\nx = 3\n");
    EXPECT_EQ(conf_sections(store.get()), (strings{"b", "a"}));
    EXPECT_EQ(conf_keys(store.get(), "b"), (strings{"z", "y"}));

    ASSERT_EQ(conf_set_str(store.get(), "c", "k", "v"), 0);  // creates the section
    ASSERT_EQ(conf_set_int(store.get(), "b", "z", -5), 0);   // keeps its place
    EXPECT_EQ(conf_sections(store.get()), (strings{"b", "a", "c"}));
    EXPECT_EQ(conf_keys(store.get(), "b"), (strings{"z", "y"}));
    EXPECT_EQ(get(store, "b", "z"), "-5");

    EXPECT_EQ(conf_del_key(store.get(), "b", "z"), 0);
    // Deleting twice is not quietly accepted: the second call reports that the key is gone.
    EXPECT_EQ(conf_del_key(store.get(), "b", "z"), QZ_ERR_NOT_FOUND);
    EXPECT_EQ(conf_keys(store.get(), "b"), (strings{"y"}));

    EXPECT_EQ(conf_del_section(store.get(), "a"), 0);
    // Removing a section takes its keys with it.
    EXPECT_EQ(get(store, "a", "x"), "<missing>");
    EXPECT_EQ(conf_del_section(store.get(), "a"), QZ_ERR_NOT_FOUND);

    {
        log_capture log;
        // Renaming onto an existing section is refused, not merged. Section "b" must come through
        // unharmed, because the rename further down still uses it.
        EXPECT_EQ(conf_rename_section(store.get(), "b", "c"), QZ_ERR_EXISTS);
        EXPECT_TRUE(log.contains("nsec=c exist error")) << log.all();
        EXPECT_EQ(conf_rename_key(store.get(), "b", "y", "w"), QZ_ERR_NOT_SUPPORTED);
        EXPECT_TRUE(log.contains("noimpl"));
    }
    EXPECT_EQ(conf_rename_section(store.get(), "missing", "d"), QZ_ERR_NOT_FOUND);
    // Names differ by case, so "b" to "B" is a real rename and does not clash with itself. The
    // section keeps its place in the list, ahead of "c".
    ASSERT_EQ(conf_rename_section(store.get(), "b", "B"), 0);
    EXPECT_EQ(conf_sections(store.get()), (strings{"B", "c"}));
    EXPECT_EQ(get(store, "B", "y"), "2");
    EXPECT_EQ(get(store, "b", "y"), "<missing>");
}

// Each of these texts would read back as something else. A line end would split the entry, "="
// would end the key early, a leading blank would be trimmed, "#" or ";" would turn the line into a
// comment, "[" would start a section, and "]" would cut a section name short.
TEST(IniEdit, RejectsWhatTheFileCannotHold) {
    conf_ptr store = parse("");
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    } bad[] = {
        {"s", "k", "two\nlines"}, {"s", "k", "cr\r"},   {"s", "a=b", "v"}, {"s", "", "v"},
        {"s", " k", "v"},         {"s", "#k", "v"},     {"s", ";k", "v"},  {"s", "[k", "v"},
        {"a]b", "k", "v"},        {"a\tb", "k", "v"},   {" s", "k", "v"},  {"s\n", "k", "v"},
    };
    for (const auto& c : bad) EXPECT_EQ(conf_set_str(store.get(), c.section, c.key, c.value), QZ_ERR_PARAM) << c.key;
    // A refused set must not leave an empty section behind.
    EXPECT_TRUE(conf_sections(store.get()).empty());
    // The store has no section "s", yet the answer is the parameter error and not "not found": the
    // new name is judged before the old one is looked up.
    EXPECT_EQ(conf_rename_section(store.get(), "s", "x]"), QZ_ERR_PARAM);
    EXPECT_EQ(conf_set_str(nullptr, "s", "k", "v"), QZ_ERR_PARAM);
}

TEST(IniEdit, NumberedList) {
    conf_ptr store = parse("[list]\n2 = b\nname = x\n1 = a\n10 = c\n1a = no\n");
    // Only keys made of digits alone count, so "name" and "1a" are left out. The order is that of
    // the file, not of the numbers: 2, 1, 10 gives b, a, c.
    EXPECT_EQ(conf_array(store.get(), "list"), (strings{"b", "a", "c"}));
    EXPECT_TRUE(conf_array(store.get(), "none").empty());
}

TEST(IniEdit, RenameKeysWrittenBeforeAnySection) {
    conf_ptr store = parse("a = 1\n[s]\nb = 2\n");
    // Keys that come before any section header belong to the section with the empty name, which
    // can be listed and renamed like others.
    EXPECT_EQ(conf_keys(store.get(), ""), (strings{"a"}));
    ASSERT_EQ(conf_rename_section(store.get(), "", "top"), 0);
    EXPECT_EQ(get(store, "top", "a"), "1");
    EXPECT_TRUE(conf_section_exists(store.get(), "top"));
}

TEST_F(ConfFiles, LoadFailures) {
    write("plain.txt", "[s]\nk=v\n");
    write("data.dat", "[s]\nk=v\n");
    struct Case {
        // Two wrong extensions, a missing file, a bare directory path and a path with a slash at
        // its end.
        std::string path;
    } cases[] = {{path("plain.txt")}, {path("data.dat")}, {path("missing.ini")}, {path("")}, {dir_ + "/x.ini/"}};
    for (const auto& c : cases) {
        vperror err;
        EXPECT_EQ(conf_load(c.path, &err), nullptr) << c.path;
        EXPECT_NE(err.code, 0) << c.path;
    }
    {
        log_capture log;
        EXPECT_EQ(conf_load(path("missing.ini")), nullptr);
        EXPECT_TRUE(log.contains("iniparser: cannot open " + path("missing.ini"))) << log.all();
    }
    // A directory named like a settings file opens but cannot be read.
    ASSERT_EQ(mkdir(path("dir.ini").c_str(), 0700), 0);
    // Opening is not enough: the read error has to fail the load too, or the directory would pass
    // for an empty file.
    EXPECT_EQ(conf_load(path("dir.ini")), nullptr);
    // The second argument is the type of the text, and 3 is not accepted as one.
    EXPECT_EQ(conf_load_str("[s]\n", 3), nullptr);

    // Extensions are matched without regard to case.
    for (const char* name : {"a.INI", "b.Qzi", "c.inf", "d.CFG"}) {
        write(name, "[s]\nk=v\n");
        conf_ptr store(conf_load(path(name)));
        ASSERT_TRUE(store) << name;
        EXPECT_EQ(get(store, "s", "k"), "v");
    }
}

TEST_F(ConfFiles, CreateLoadMakesAnEmptyFile) {
    conf_ptr store(conf_create_load(path("new.ini")));
    ASSERT_TRUE(store);
    EXPECT_TRUE(conf_sections(store.get()).empty());
    // Creating the file writes nothing into it; even the byte order mark comes only with the first
    // save.
    EXPECT_EQ(read(path("new.ini")), "");
    ASSERT_EQ(conf_set_str(store.get(), "s", "k", "v"), 0);
    ASSERT_EQ(conf_save(store.get()), 0);
    EXPECT_EQ(read(path("new.ini")), std::string(kBom) + "[s]\nk=v\n\n");

    // An existing file is loaded, not emptied.
    conf_ptr again(conf_create_load(path("new.ini")));
    ASSERT_TRUE(again);
    EXPECT_EQ(get(again, "s", "k"), "v");
}

TEST_F(ConfFiles, RoundTripKeepsCommentsByteForByte) {
    const std::string in = fixture("commented.ini");
    conf_ptr store(conf_load(in));
    ASSERT_TRUE(store);
    EXPECT_EQ(get(store, "", "early"), "bird");
    EXPECT_EQ(get(store, "net", "url"), "http://host/a;b");
    EXPECT_EQ(get(store, "net", "note"), "first part   second part");
    EXPECT_EQ(get(store, "paths", "win"), "C:\\temp\\");
    // The key "early" stands before any header, and its unnamed section is not in this list.
    EXPECT_EQ(conf_sections(store.get()), (strings{"net", "Log", "paths"}));

    // Saving goes to the path a store was loaded from, so the fixture is copied first and the copy
    // is saved over. The first write only yields the path.
    const std::string out = write("out.ini", "");
    write("out.ini", read(in));
    conf_ptr copy(conf_load(out));
    ASSERT_TRUE(copy);
    ASSERT_EQ(conf_save(copy.get()), 0);
    const std::string saved = read(out);
    // Compared with a second fixture, since the first save may normalise the layout. From then on
    // saving must change nothing.
    EXPECT_EQ(saved, read(fixture("commented.saved.ini")));

    // What was saved reads back to the same settings and saves to the same
    // bytes.
    conf_ptr reread(conf_load(out));
    ASSERT_TRUE(reread);
    for (const auto& section : conf_sections(store.get()))
        for (const auto& key : conf_keys(store.get(), section))
            EXPECT_EQ(get(reread, section.c_str(), key.c_str()), get(store, section.c_str(), key.c_str())) << key;
    // Needs its own check, because the loop runs over conf_sections, which leaves out the unnamed
    // section.
    EXPECT_EQ(get(reread, "", "early"), "bird");
    ASSERT_EQ(conf_save(reread.get()), 0);
    EXPECT_EQ(read(out), saved);
}

TEST_F(ConfFiles, SavedValuesReadBack) {
    // The store starts from an empty file only to have a path to save to.
    const std::string file = write("v.ini", "");
    conf_ptr store(conf_load(file));
    ASSERT_TRUE(store);
    // "both...\" needs quotes, cannot have them, and ends in "\": written
    // bare it must still not swallow the entry after it.
    const char* values[] = {"plain", "a;b", "x#y", "\"quoted\"", "'single'", "C:\\dir\\", "both\"'; here",
                            "", "with = sign", "tab\tinside", "'' = \"\"both\\", "after"};
    int n = 0;
    // Keys are numbered in array order, k0 to k11, and the loop after the reload counts the same
    // way to pair each key with its value.
    for (const char* v : values) ASSERT_EQ(conf_set_str(store.get(), "s", "k" + std::to_string(n++), v), 0) << v;
    ASSERT_EQ(conf_set_str(store.get(), "s", "blanks", "   lead and trail  "), 0);
    ASSERT_EQ(conf_save(store.get()), 0);

    conf_ptr back(conf_load(file));
    ASSERT_TRUE(back);
    n = 0;
    for (const char* v : values) {
        const std::string key = "k" + std::to_string(n++);
        // A value that holds both kinds of quote has no quoted form, so its exact text is not
        // promised. The number is taken before the skip, which keeps the later keys in step.
        if (std::string(v).starts_with("both\"") || std::string(v).starts_with("''")) continue;  // unquotable
        EXPECT_EQ(get(back, "s", key.c_str()), v) << read(file);
    }
    // Values are saved unquoted unless they must be; blanks around a plain
    // value are not kept.
    EXPECT_EQ(get(back, "s", "blanks"), "lead and trail");
    // The line end before k0 ties the match to a whole line, so a quoted form would not pass.
    EXPECT_NE(read(file).find("\nk0=plain\n"), std::string::npos);
    // The extra one is "blanks". The count also proves that the value ending in a backslash did
    // not swallow the line after it.
    EXPECT_EQ(conf_keys(back.get(), "s").size(), std::size(values) + 1);
}

// Keys outside a section are written "a = 1" and keys inside one "b=2". The output ends with an
// empty line unless a trailing comment is stored, which then comes last.
TEST_F(ConfFiles, SaveLayout) {
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        // No section at all: "key = value" lines.
        {"a=1\nb = 2\n", std::string(kBom) + "a = 1\nb = 2\n\n"},
        // Keys before the first section stay before it.
        {"# top\na=1\n[s]\nb=2\n", std::string(kBom) + "# top\na = 1\n\n[s]\nb=2\n\n"},
        // Sections without comment get an empty line, except the first.
        {"[s]\nb=2\n[t]\nc=3\n", std::string(kBom) + "[s]\nb=2\n\n[t]\nc=3\n\n"},
        // The trailing comment is written as stored.
        {"[s]\nb=2\n\n# end\n", std::string(kBom) + "[s]\nb=2\n\n# end\n"},
        // A repeated key keeps both comments and the later value.
        {"[s]\n# one\nk=1\n# two\nk=2\n", std::string(kBom) + "[s]\n# one\n# two\nk=2\n\n"},
        // CRLF comment lines come back with "\n".
        {"; c\r\n[s]\r\nk=v\r\n", std::string(kBom) + "; c\n[s]\nk=v\n\n"},
        {"", std::string(kBom) + "\n"},
    };
    for (const auto& c : cases) {
        // Each round overwrites the same file, and the save then replaces the input, so reading it
        // afterwards shows only what was saved.
        const std::string file = write("layout.ini", c.in);
        conf_ptr store(conf_load(file));
        ASSERT_TRUE(store) << c.in;
        ASSERT_EQ(conf_save(store.get()), 0);
        EXPECT_EQ(read(file), c.out) << c.in;
    }
}

TEST_F(ConfFiles, SaveFailures) {
    conf_ptr text(conf_load_str("[s]\nk=v\n"));
    vperror err;
    // A store parsed from a string has no path to save to.
    EXPECT_EQ(conf_save(text.get(), &err), QZ_ERR_PARAM);
    EXPECT_EQ(err.code, QZ_ERR_PARAM);

    const std::string file = write("gone.ini", "[s]\nk=v\n");
    conf_ptr store(conf_load(file));
    ASSERT_TRUE(store);
    {
        log_capture log;
        ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
        const std::string moved = write("sub/m.ini", "[s]\n");
        conf_ptr inner(conf_load(moved));
        ASSERT_TRUE(inner);
        // Takes the directory away after the load, so the save cannot create its file there.
        ASSERT_EQ(std::system(("rm -rf '" + path("sub") + "'").c_str()), 0);
        const int rc = conf_save(inner.get(), &err);
        // Failing to open gives a negative code; the full disk below gives 1, so callers can tell
        // the two apart.
        EXPECT_LT(rc, 0);
        EXPECT_EQ(rc, err.code);  // the system's reason, as recorded
        EXPECT_TRUE(log.contains("fopen [" + moved + "] err: ")) << log.all();
    }
    // A device that reports a full disk makes the save report a write error.
    ASSERT_EQ(unlink(file.c_str()), 0);
    // Opening through the link works, and the writes fail for lack of space. Buffered output may
    // hold so few bytes until it is flushed or closed, so the error can appear as late as that.
    ASSERT_EQ(symlink("/dev/full", file.c_str()), 0);
    EXPECT_EQ(conf_save(store.get(), &err), 1);
    EXPECT_NE(err.code, 0);
}

TEST_F(ConfFiles, NeverWritesALineTheReaderRejects) {
    conf_ptr store(conf_load_str("[s]\n"));
    // "k=" and the value fill the reader's 1022 bytes exactly.
    EXPECT_EQ(conf_set_str(store.get(), "s", "k", std::string(1020, 'v')), 0);
    // 2 + 1021 is 1023 bytes, one over the limit.
    EXPECT_EQ(conf_set_str(store.get(), "s", "k", std::string(1021, 'v')), QZ_ERR_BUF_SMALL);
    // The ";" forces quotes: 2 for "k=", 1019 for the value and 2 for the quotes make 1023.
    EXPECT_EQ(conf_set_str(store.get(), "s", "k", std::string(1018, 'v') + ";"), QZ_ERR_BUF_SMALL);  // needs quotes
    // A section name that is too long is reported as a bad parameter, unlike a value that is too
    // long.
    EXPECT_EQ(conf_set_str(store.get(), std::string(1100, 's'), "k", "v"), QZ_ERR_PARAM);
    // The refused calls leave the earlier value as it was.
    EXPECT_EQ(get(store, "s", "k"), std::string(1020, 'v'));

    // An unclosed quote reads as text; saved it needs quotes and no longer fits.
    const std::string original = "[s]\nk=\"" + std::string(1019, 'x') + "\n";
    const std::string file = write("long.ini", original);
    conf_ptr loaded(conf_load(file));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(get(loaded, "s", "k"), "\"" + std::string(1019, 'x'));
    vperror err;
    // The line was read at exactly 1022 bytes. Its value is 1020 bytes with the stray quote, and
    // "k=" plus two new quotes make it 1024.
    EXPECT_EQ(conf_save(loaded.get(), &err), QZ_ERR_BUF_SMALL);
    EXPECT_EQ(err.code, QZ_ERR_BUF_SMALL);
    // The lengths have to be checked before the file is emptied, or a refused save would destroy
    // the old settings.
    EXPECT_EQ(read(file), original);  // left as it was

    const std::string fits = write("fits.ini", "[s]\nk=" + std::string(1020, 'v') + "\n");
    conf_ptr ok(conf_load(fits));
    ASSERT_TRUE(ok);
    // The byte order mark goes on the "[s]" line, so it takes no room from the full line below it.
    ASSERT_EQ(conf_save(ok.get()), 0);
    conf_ptr back(conf_load(fits));
    ASSERT_TRUE(back);
    EXPECT_EQ(get(back, "s", "k"), std::string(1020, 'v'));
}

// Pointers from conf_get_str must stay valid while other keys are added. Both lengths matter: a
// std::string may keep a short text inside the object, where it moves with the object, but a long
// one in a separate buffer.
TEST(IniEdit, ReturnedTextsSurviveGrowthAndSelfAssignment) {
    conf_ptr store = parse("[s]\nk = short\nlong = " + std::string(100, 'L') + "\n");
    const char* k = conf_get_str(store.get(), "s", "k", nullptr);
    const char* l = conf_get_str(store.get(), "s", "long", nullptr);
    // 300 new keys are meant to force the store to grow while the two pointers are held.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(conf_set_int(store.get(), "grow", std::to_string(i), i), 0);
    EXPECT_STREQ(k, "short");
    EXPECT_EQ(std::string(l), std::string(100, 'L'));
    // Setting a key to its own value.
    ASSERT_EQ(conf_set_str(store.get(), "s", "long", conf_get_str(store.get(), "s", "long", "")), 0);
    // The new value pointed into the store's own text, so it has to be taken over before the old
    // text is released.
    EXPECT_EQ(get(store, "s", "long"), std::string(100, 'L'));
    EXPECT_EQ(conf_keys(store.get(), "grow").size(), 300u);
    EXPECT_EQ(conf_keys(store.get(), "grow")[299], "299");
}
