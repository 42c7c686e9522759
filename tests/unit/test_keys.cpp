// SPDX-License-Identifier: ISC
// The key table against what it drives and what documents it: every row
// is found by its name and printed back as read, and velk.conf(5) and
// docs/reference.md list exactly the table's keys, in its order.
#include "fakedev.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string name(const cfgkey &k) {
    return std::string(k.name);
}

// A file that can't be opened gives an empty vector, not an error. Both callers compare the result
// with text that has at least one line, so a wrong path still fails their tests.
std::vector<std::string> lines(const char *path) {
    std::ifstream f(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
}

// One string rather than a vector, so that gtest can show a failed comparison as a difference
// between lines.
std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (auto &l : v) s += l + "\n";
    return s;
}

TEST(Keys, EachRowIsFoundByItsNameAndOnlyBySuch) {
    for (int r = 0; r < NCFGKEYS; r++) {
        const cfgkey &k = cfgkeys[r];
        int index;
        // The filter row stands for a family of numbered keys, so it is looked up by a member:
        // filter_7 must give this row and index 7. Each other key is looked up by its own name and
        // must give index 0.
        std::string key = k.kind == KIND_FILTER ? "filter_7" : name(k);
        EXPECT_EQ(cfgfind(key, &index), r) << key;
        EXPECT_EQ(index, k.kind == KIND_FILTER ? 7 : 0) << key;
        EXPECT_NE(k.help, nullptr) << key;
        EXPECT_NE(k.syntax, nullptr) << key;
        // A place is read at start-up only, and so are the receive path and the
        // broadcasts' group, filter, keys and state (their socket and windows
        // are start-up's); everything else a reload applies.
        bool place = k.kind == KIND_DEVICE || k.kind == KIND_IFNAME || k.kind == KIND_PORT;
        bool path = key == "encapsulation" || key.starts_with("bbframe_");
        bool startup =
            place || path || (key.starts_with("broadcast_") && key != "broadcast_window");
        EXPECT_EQ(k.live, !startup) << key;
        // A place bit must be set for exactly the three kinds counted as a place above, and be
        // zero for the rest.
        EXPECT_EQ(cfgplacebit(k) != 0, place) << key;
    }
    int index;
    // Near misses of the numbered keys come first: no number, a number past 9, and a letter for
    // the digit. A name that matches no row gives -1.
    for (const char *other : {"filter_", "filter_10", "filter_a", "Frequency", "afc", "#", ""})
        EXPECT_EQ(cfgfind(other, &index), -1) << other;
}

// The value syntax velk.conf(5) gives each key, as its .It line.
std::vector<std::string> itlines() {
    std::vector<std::string> out;
    // The row's own name is used here, for the filter row too, where refrow() writes out the range
    // filter_1 to filter_9.
    for (const cfgkey &k : cfgkeys) out.push_back(".It Cm " + name(k) + " " + k.syntax);
    return out;
}

TEST(Keys, TheManualListsEveryKeyInTheTablesOrder) {
    std::vector<std::string> listed;
    // True only between ".Sh KEYS" and the next ".Sh" line, so that .It Cm entries in other
    // sections of the page are not taken for keys.
    bool keys = false;
    for (const std::string &l : lines(VELK_CONFPAGE)) {
        if (l.rfind(".Sh ", 0) == 0) keys = l == ".Sh KEYS";
        if (keys && l.rfind(".It Cm ", 0) == 0) listed.push_back(l);
    }
    // Whole lines are compared, so a missing, repeated or moved key fails, and so does one whose
    // syntax text differs.
    EXPECT_EQ(joined(listed), joined(itlines()))
        << "velk.conf(5)'s KEYS list differs from the key table (keys.cpp); the table's lines, "
           "in its order, are the second";
}

// The row of docs/reference.md's table of keys that the table makes.
std::string refrow(const cfgkey &k, int r, const settings &dflt) {
    auto cell = [](std::string s) { // a cell of a Markdown table holds no bare '|'
        std::string out;
        for (char c : s) out += c == '|' ? std::string("\\|") : std::string(1, c);
        return out;
    };
    std::string key = k.kind == KIND_FILTER ? "filter_1 .. filter_9" : name(k);
    std::string value;
    auto range = [&] { return std::to_string(k.lo) + " to " + std::to_string(k.hi); };
    switch (k.kind) {
    case KIND_SWITCH: value = "0 or 1"; break;
    case KIND_TUNING:
    case KIND_NUMBER:
        value = std::string(k.what) + ", " + range() + (k.none ? ", or none" : "");
        break;
    case KIND_YESNO: value = "yes or no"; break;
    case KIND_WORD:
        // The separator goes before each word but the first: one word stands alone, two give "a or
        // b", three give "a, b or c".
        for (size_t i = 0; i < k.nwords; i++)
            value += std::string(i == 0              ? ""
                                 : i + 1 == k.nwords ? " or "
                                                     : ", ") +
                     std::string(k.words[i].word);
        if (k.none) value += ", or none";
        break;
    case KIND_PATH:
    case KIND_DEVICE: value = "path"; break;
    case KIND_ADDRESS: value = "a.b.c.d"; break;
    case KIND_CHANNEL: value = "a channel's name or position"; break;
    case KIND_FILTER0: value = "PID"; break;
    case KIND_FILTER: value = "PID [address [mask]]"; break;
    case KIND_ALLOW: value = "a.b.c.d[/prefix]"; break;
    case KIND_GROUP: value = "a.b.c.d[:port], a group; port 1 to 65535"; break;
    case KIND_NAMES:
        value = k.hi == 1 ? "a name, 1 to 31 characters"
                          : "names, 1 to 31 characters, separated by commas, up to " +
                                std::to_string(k.hi);
        break;
    case KIND_IFNAME: value = "interface name"; break;
    case KIND_PORT: value = "1 to 65535"; break;
    }
    char shown[160];
    std::string def;
    // For a place the default is the text in the row's what field, not a value from dflt. The
    // other rows print dflt through cfgshow(), and a plain row for which it returns false shows
    // "none".
    if (k.kind == KIND_DEVICE || k.kind == KIND_IFNAME || k.kind == KIND_PORT)
        def = k.what;
    else if (k.opt)
        def = std::string("the card's; ") +
              (cfgshow(dflt, r, 0, shown, sizeof shown) ? shown : "") + " without a file";
    else
        def = cfgshow(dflt, r, 0, shown, sizeof shown) ? shown : "none";
    // The kind is tested before k.bad, so for a switch, allow or filter row the text comes from
    // the kind and k.bad is not looked at.
    std::string bad = k.kind == KIND_SWITCH   ? std::to_string(k.fallback) + ", said"
                      : k.kind == KIND_ALLOW  ? "ignored, said"
                      : k.kind == KIND_FILTER ? "read in part, said"
                      : k.bad == BAD_STOPS    ? "velk does not start"
                      : k.bad == BAD_NEAREST  ? "the nearest, said"
                                              : "unchanged, said";
    return "| " + cell(key) + " | " + cell(value) + " | " + cell(def) + " | " + cell(bad) + " | " +
           (k.live ? "applied" : "at the next start") + " | " + cell(k.help) + " |";
}

TEST(Keys, TheReferenceTablesEveryKeyAsTheTableHasIt) {
    fake::reset();
    static settings dflt;
    ASSERT_EQ(readsettings("", &dflt), 0); // no file: the program's defaults
    std::vector<std::string> want = {
        "| key | value | default | a bad value | a reload | what |",
        "|---|---|---|---|---|---|",
    };
    for (int r = 0; r < NCFGKEYS; r++) want.push_back(refrow(cfgkeys[r], r, dflt));
    std::vector<std::string> listed;
    for (const std::string &l : lines(VELK_REFERENCE)) {
        // Collecting starts at the header row and ends at the first line after it that does not
        // begin with a bar, so other tables in the document are left out.
        if (l.rfind("| key | value |", 0) == 0 || (!listed.empty() && l.rfind("|", 0) == 0))
            listed.push_back(l);
        else if (!listed.empty())
            break;
    }
    // If the header is not found, listed stays empty and this fails, since want holds at least the
    // two heading lines.
    EXPECT_EQ(joined(listed), joined(want))
        << "docs/reference.md's table of keys differs from the key table (keys.cpp); the "
           "table's rows are the second";
}

} // namespace
