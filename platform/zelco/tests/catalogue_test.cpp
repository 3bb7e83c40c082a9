// The message catalogue: order, identifiers, insert placeholders and lookup.
#include "platform/zelco/catalogue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

// The identifier a number must carry, or "" for a number outside every range.
static std::string expected_id(uint32_t number) {
    // The empty start value is what a number outside the three ranges returns. Inside a range the
    // low part becomes three digits: 0x8C0E & 0xFF is 14, giving "ZELCO014", and 40716 - 40448 is
    // 268, giving "ZELTC268".
    char id[16] = "";
    if (number >= 0x8A00 && number <= 0x8AFF)
        std::snprintf(id, sizeof id, "ZELST%03u", number & 0xFFu);
    else if (number >= 0x8C00 && number <= 0x8CFF)
        std::snprintf(id, sizeof id, "ZELCO%03u", number & 0xFFu);
    else if (number >= 40449 && number <= 40716)
        std::snprintf(id, sizeof id, "ZELTC%03u", number - 40448);
    return id;
}

TEST(catalogue, sorted_by_number_without_duplicates) {
    auto all = zelco::catalogue();
    // An empty catalogue would skip the loop below and pass without comparing anything.
    ASSERT_FALSE(all.empty());
    // Starts at 1 so that i - 1 is valid. The strict comparison rejects a repeated number as well
    // as a wrong order.
    for (std::size_t i = 1; i < all.size(); ++i)
        EXPECT_LT(all[i - 1].number, all[i].number) << "at entry " << i;
}

TEST(catalogue, every_text_starts_with_its_identifier_and_severity) {
    for (const auto& e : zelco::catalogue()) {
        SCOPED_TRACE(e.number);
        // Stops the test here, because building a std::string from a null pointer is undefined.
        ASSERT_NE(e.text, nullptr);
        std::string id = expected_id(e.number);
        ASSERT_FALSE(id.empty()) << "number outside the catalogue's ranges";
        std::string text = e.text;
        // Guards the indexing below. With an eight-character identifier the severity is at 8, ": "
        // at 9 and 10, and the first character of the message at 11, so at least 12 characters are
        // needed.
        ASSERT_GT(text.size(), id.size() + 3);
        EXPECT_EQ(text.substr(0, id.size()), id);
        char severity = text[id.size()];
        EXPECT_TRUE(severity == 'I' || severity == 'W' || severity == 'E') << text;
        EXPECT_EQ(text.substr(id.size() + 1, 2), ": ") << text;
        // Exactly one space follows the colon.
        EXPECT_NE(text[id.size() + 3], ' ') << text;
    }
}

TEST(catalogue, texts_are_one_line_with_numbered_string_inserts_only) {
    for (const auto& e : zelco::catalogue()) {
        SCOPED_TRACE(e.number);
        std::string text = e.text;
        // The task-not-found text is given with its newline; no other text has one.
        if (e.number == 0x8C0E) {
            // back() and pop_back() are undefined on an empty string.
            ASSERT_FALSE(text.empty());
            EXPECT_EQ(text.back(), '\n');
            text.pop_back();
        }
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Where char is signed, a byte above 0x7F would be negative without this cast and be
            // reported as a control character.
            unsigned char c = static_cast<unsigned char>(text[i]);
            EXPECT_GE(c, 0x20) << "control character at " << i << " in: " << text;
            EXPECT_LT(c, 0x7F) << "non-ASCII byte at " << i << " in: " << text;
            if (c != '%') continue;
            // The length test comes first so that the three characters after the percent sign
            // exist before they are read. Only one digit from 1 to 9 is accepted: "%1$s" passes,
            // while "%d", "%%" and "%10$s" fail.
            bool numbered = i + 3 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9' &&
                            text[i + 2] == '$' && text[i + 3] == 's';
            EXPECT_TRUE(numbered) << "bad placeholder at " << i << " in: " << text;
            // Moves to the closing 's'; the loop's own step then goes past it.
            if (numbered) i += 3;
        }
    }
}

TEST(catalogue, lookup_finds_every_entry_and_nothing_else) {
    auto all = zelco::catalogue();
    // Both sides are pointers, so the lookup must return the entry's own text and not an equal
    // copy.
    for (const auto& e : all) EXPECT_EQ(zelco::catalogue_text(e.number), e.text) << e.number;
    // Neighbours of the ranges, a gap inside one, and the extremes.
    for (uint32_t missing : {0u, 1u, 0x8A00u, 0x8A03u, 0x8C00u, 40448u, 40681u, 40717u, 41025u, 0xFFFFFFFFu})
        EXPECT_EQ(zelco::catalogue_text(missing), nullptr) << missing;
}

TEST(catalogue, known_messages) {
    struct known {
        uint32_t number;
        const char* id;
    };
    // Rows that end in a severity and ": " pin those too; the others pin the identifier alone.
    const known table[] = {
        {35845, "ZELCO005E: "},  // fatal internal error
        {0x8C04, "ZELCO004E: "},
        {0x8A01, "ZELST001"},
        {0x8A19, "ZELST025"},
        {40449, "ZELTC001"},
        {40470, "ZELTC022I: "},
        {40494, "ZELTC046"},
        {40520, "ZELTC072"},
        {40711, "ZELTC263"},
        {40716, "ZELTC268"},
    };
    for (const auto& k : table) {
        const char* text = zelco::catalogue_text(k.number);
        ASSERT_NE(text, nullptr) << k.number;
        // Compares only as many characters as the row gives, so the wording after them is free to
        // change.
        EXPECT_EQ(std::strncmp(text, k.id, std::strlen(k.id)), 0) << k.number << ": " << text;
    }
    // 35854 is 0x8C0E, the one entry whose text keeps its newline; here the whole text is
    // compared.
    const char* not_found = zelco::catalogue_text(35854);
    ASSERT_NE(not_found, nullptr);
    EXPECT_STREQ(not_found, "ZELCO014E: Task %1$s not found.\n");
    // The fatal internal error names function, module and line.
    std::string fatal = zelco::catalogue_text(35845);
    for (const char* insert : {"%1$s", "%2$s", "%3$s"})
        EXPECT_NE(fatal.find(insert), std::string::npos) << fatal;
}
