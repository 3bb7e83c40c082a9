// The one numbering of both agents' events: tr_event.h checks at compile
// time that the events it lists share no number; this checks that the list
// holds every event the two headers declare, so that a new event cannot
// slip past that check.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tc/cpic/tr_event.h"

namespace {

std::string source(const std::string& rel) {
    std::ifstream in(std::string(ZEL_SOURCE_DIR) + "/" + rel);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(event_numbering_test, the_compile_time_list_holds_every_numbered_event_of_both_agents) {
    const std::string receive = source("tc/cpic/tr_event.h");
    const size_t list_at = receive.find("TC_ALL_EVENTS[] = {");
    ASSERT_NE(list_at, std::string::npos);
    const std::string list = receive.substr(list_at, receive.find("};", list_at) - list_at);

    // A declaration with a number is an event; one that names another
    // event (TC_RCV_SVC_ERROR) is an alias of it.
    const std::regex declared(R"(constexpr TC_EVENT (\w+) = (\d+);)");
    std::set<std::string> names;
    for (const std::string& text : {source("tc/common/tc_event.h"), receive})
        for (std::sregex_iterator it(text.begin(), text.end(), declared), end; it != end; ++it)
            if ((*it)[1] != "TC_NO_INPUT") names.insert((*it)[1]);
    ASSERT_GT(names.size(), 150u);   // the headers were read
    for (const std::string& name : names)
        EXPECT_TRUE(std::regex_search(list, std::regex("\\b" + name + "\\b"))) << name << " is not in TC_ALL_EVENTS";
    EXPECT_EQ(names.size(), std::size(TC_ALL_EVENTS));
}

}  // namespace
