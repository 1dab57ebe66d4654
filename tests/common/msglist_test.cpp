// LinkList behaviour.
#include "msglist.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// Element i holds i, so a row can name an element by its number, and the address from V(i) stays
// valid for as long as any list refers to it.
int g_values[8] = {0, 1, 2, 3, 4, 5, 6, 7};
void* V(int i) { return &g_values[i]; }

// Reads the list through its own size and index calls, leaving it unchanged. A size of 0 or -1
// gives an empty vector.
std::vector<int> Contents(LinkList list) {
    std::vector<int> out;
    for (int i = 0; i < Size_LinkList(list); ++i) out.push_back(*static_cast<int*>(Get_LinkList(list, i)));
    return out;
}

// The list passes the stored element first and the caller's key second; a result other than 0 is a
// match.
int MatchIntValue(void* node, void* key) { return *static_cast<int*>(node) == *static_cast<int*>(key); }
// Ignores the key so that several elements can match: in {2, 1, 3} both 1 and 3 do, and only the 1
// may go.
int MatchOdd(void* node, void* /*key*/) { return *static_cast<int*>(node) % 2; }

struct ListCase {
    const char* name;
    std::vector<int> start;                      // pushed back in order
    std::function<void*(LinkList)> operation;    // returns the operation's data result (or null)
    // Compared as an address: the list has to hand back the very pointer that was stored, not a
    // copy of the value.
    void* expectedResult;
    std::vector<int> expectedContents;
};

TEST(LinkList, OperationTable) {
    const ListCase cases[] = {
        {"insert at -1 appends", {1, 2}, [](LinkList l) { Insert_LinkList(l, -1, V(5)); return nullptr; }, nullptr, {1, 2, 5}},
        {"insert beyond size appends", {1, 2}, [](LinkList l) { Insert_LinkList(l, 9, V(5)); return nullptr; }, nullptr, {1, 2, 5}},
        {"insert at 0 prepends", {1, 2}, [](LinkList l) { Insert_LinkList(l, 0, V(5)); return nullptr; }, nullptr, {5, 1, 2}},
        {"insert in the middle", {1, 2}, [](LinkList l) { Insert_LinkList(l, 1, V(5)); return nullptr; }, nullptr, {1, 5, 2}},
        {"insert null data is ignored", {1}, [](LinkList l) { Insert_LinkList(l, 0, nullptr); return nullptr; }, nullptr, {1}},
        {"push front", {1, 2}, [](LinkList l) { PushFront_LinkList(l, V(6)); return nullptr; }, nullptr, {6, 1, 2}},
        {"push back", {1, 2}, [](LinkList l) { PushBack_LinkList(l, V(6)); return nullptr; }, nullptr, {1, 2, 6}},
        {"get at size is null", {1, 2}, [](LinkList l) { return Get_LinkList(l, 2); }, nullptr, {1, 2}},
        {"get at -1 is null", {1, 2}, [](LinkList l) { return Get_LinkList(l, -1); }, nullptr, {1, 2}},
        {"remove at size is null", {1, 2}, [](LinkList l) { return RemoveByPos_LinkList(l, 2); }, nullptr, {1, 2}},
        {"remove on empty list", {}, [](LinkList l) { return RemoveByPos_LinkList(l, 0); }, nullptr, {}},
        {"get on empty list", {}, [](LinkList l) { return Get_LinkList(l, 0); }, nullptr, {}},
        {"remove last position", {1, 2, 3}, [](LinkList l) { return RemoveByPos_LinkList(l, 2); }, V(3), {1, 2}},
        {"remove first position", {1, 2, 3}, [](LinkList l) { return RemoveByPos_LinkList(l, 0); }, V(1), {2, 3}},
        {"pop front", {1, 2, 3}, [](LinkList l) { PopFront_LinkList(l); return nullptr; }, nullptr, {2, 3}},
        {"pop back", {1, 2, 3}, [](LinkList l) { PopBack_LinkList(l); return nullptr; }, nullptr, {1, 2}},
        {"pop back on empty list", {}, [](LinkList l) { PopBack_LinkList(l); return nullptr; }, nullptr, {}},
        {"remove by value removes only the first match", {2, 1, 3}, [](LinkList l) { return RemoveByVal_LinkList(l, V(0), MatchOdd); }, V(1), {2, 3}},
        {"remove by value without match", {2, 4}, [](LinkList l) { return RemoveByVal_LinkList(l, V(0), MatchOdd); }, nullptr, {2, 4}},
        {"remove by value with null callback", {1}, [](LinkList l) { return RemoveByVal_LinkList(l, V(1), nullptr); }, nullptr, {1}},
        {"get by value keeps the node", {4, 5}, [](LinkList l) { return Get_LinkListByVal(l, V(5), MatchIntValue); }, V(5), {4, 5}},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row gets a new list, since most operations change it.
        LinkList list = Init_LinkList();
        ASSERT_NE(list, nullptr);
        for (int v : c.start) PushBack_LinkList(list, V(v));
        // The operation has to run before the contents are read; for the lookups the contents then
        // show that nothing was removed.
        EXPECT_EQ(c.operation(list), c.expectedResult);
        EXPECT_EQ(Contents(list), c.expectedContents);
        EXPECT_EQ(Size_LinkList(list), static_cast<int>(c.expectedContents.size()));
        // Destroying a list prints a line, which is caught and dropped here to keep it out of the
        // test's output; the last test checks its text.
        testing::internal::CaptureStdout();
        Destroy_LinkList(list);
        testing::internal::GetCapturedStdout();
    }
}

// The calls without an expectation pass by returning at all. A null list has size -1, which tells
// it apart from an empty one with 0.
TEST(LinkList, NullListIsNothingToDo) {
    EXPECT_EQ(Size_LinkList(nullptr), -1);
    Insert_LinkList(nullptr, 0, V(1));
    PushBack_LinkList(nullptr, V(1));
    PopBack_LinkList(nullptr);
    EXPECT_EQ(RemoveByPos_LinkList(nullptr, 0), nullptr);
    EXPECT_EQ(Get_LinkList(nullptr, 0), nullptr);
    EXPECT_EQ(RemoveByVal_LinkList(nullptr, V(1), MatchIntValue), nullptr);
    Destroy_LinkList(nullptr);
}

// The print callback receives only the element, so what it sees has to be collected in globals.
int g_printed[8];
int g_printCount;
// Nothing checks the index against the array: a test has to set the count to 0 before printing and
// print at most 8 elements.
void RecordPrint(void* data) { g_printed[g_printCount++] = *static_cast<int*>(data); }

TEST(LinkList, PrintVisitsInOrderAndDestroyConfirms) {
    LinkList list = Init_LinkList();
    EXPECT_EQ(Size_LinkList(list), 0);
    // Neither ascending nor descending, so a list that sorted or reversed its elements would fail
    // the checks below.
    for (int v : {3, 1, 2}) PushBack_LinkList(list, V(v));
    g_printCount = 0;
    Print_LinkList(list, RecordPrint);
    // Stops the test on a wrong count, as the entries read next would not all come from this
    // print.
    ASSERT_EQ(g_printCount, 3);
    EXPECT_EQ(g_printed[0], 3);
    EXPECT_EQ(g_printed[1], 1);
    EXPECT_EQ(g_printed[2], 2);
    // The capture has to start before the list is destroyed, because the line is printed during
    // that call.
    testing::internal::CaptureStdout();
    Destroy_LinkList(list);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "链表内存释放!\r\n");
}

}  // namespace
