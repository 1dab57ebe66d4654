// LinkList: singly linked list of caller-owned data pointers behind a header node.
#include "msglist.h"

#include <cstdio>
#include <new>

namespace {

// The cast is unchecked, so a handle must come from Init_LinkList; a null handle stays null and is
// left to the callers to test.
LList* AsList(LinkList list) { return static_cast<LList*>(list); }

// Node before position pos (the header for pos 0); pos must be within 0..size.
LinkNode* NodeBefore(LList* list, int pos) {
    LinkNode* node = &list->header;
    for (int i = 0; i < pos; ++i) node = node->next;
    return node;
}

// Working from the predecessor lets the header stand in for it, so removing the first node needs
// no special case. prev->next is dereferenced untested: callers must pass a prev that has a
// successor.
void* Unlink(LList* list, LinkNode* prev) {
    LinkNode* node = prev->next;
    prev->next = node->next;
    --list->size;
    void* data = node->data;
    delete node;
    return data;
}

}  // namespace

LinkList Init_LinkList() {
    LList* list = new (std::nothrow) LList;
    if (list == nullptr) return nullptr;
    list->header.data = nullptr;
    list->header.next = nullptr;
    list->size = 0;
    return list;
}

void Insert_LinkList(LinkList handle, int pos, void* data) {
    LList* list = AsList(handle);
    if (list == nullptr || data == nullptr) return;
    // With size 3, pos 7 or -1 becomes 3, and NodeBefore then stops at the last node (the header
    // in an empty list).
    if (pos < 0 || pos > list->size) pos = list->size;
    LinkNode* node = new (std::nothrow) LinkNode;
    if (node == nullptr) return;
    LinkNode* prev = NodeBefore(list, pos);
    node->data = data;
    // The new node takes over the successor before prev is redirected; the other way round the
    // rest of the list would be lost.
    node->next = prev->next;
    prev->next = node;
    ++list->size;
}

void PushFront_LinkList(LinkList list, void* data) { Insert_LinkList(list, 0, data); }

void PushBack_LinkList(LinkList list, void* data) {
    if (list == nullptr) return;
    Insert_LinkList(list, AsList(list)->size, data);
}

void* RemoveByPos_LinkList(LinkList handle, int pos) {
    LList* list = AsList(handle);
    // Unlike in an insert, pos == size is refused: no node stands there to unlink.
    if (list == nullptr || list->size == 0 || pos < 0 || pos >= list->size) return nullptr;
    return Unlink(list, NodeBefore(list, pos));
}

// The data pointer is dropped here, so a caller that must free the data needs its own copy of it.
void PopFront_LinkList(LinkList list) { RemoveByPos_LinkList(list, 0); }

void PopBack_LinkList(LinkList list) {
    if (list == nullptr) return;
    // An empty list gives position -1, which RemoveByPos_LinkList refuses.
    RemoveByPos_LinkList(list, AsList(list)->size - 1);
}

void* RemoveByVal_LinkList(LinkList handle, void* data, DATA_COMPARE compare) {
    LList* list = AsList(handle);
    if (list == nullptr || data == nullptr || compare == nullptr || list->size == 0) return nullptr;
    // The loop holds the predecessor of the node under test, because Unlink needs it.
    for (LinkNode* prev = &list->header; prev->next != nullptr; prev = prev->next) {
        if (compare(prev->next->data, data) != 0) return Unlink(list, prev);
    }
    return nullptr;
}

void* Get_LinkListByVal(LinkList handle, void* data, DATA_COMPARE compare) {
    LList* list = AsList(handle);
    if (list == nullptr || data == nullptr || compare == nullptr || list->size == 0) return nullptr;
    for (LinkNode* node = list->header.next; node != nullptr; node = node->next) {
        if (compare(node->data, data) != 0) return node->data;
    }
    return nullptr;
}

void* Get_LinkList(LinkList handle, int pos) {
    LList* list = AsList(handle);
    if (list == nullptr || pos < 0 || pos >= list->size) return nullptr;
    // pos < size guarantees that the predecessor has a next node.
    return NodeBefore(list, pos)->next->data;
}

int Size_LinkList(LinkList handle) {
    LList* list = AsList(handle);
    return list == nullptr ? -1 : list->size;
}

void Print_LinkList(LinkList handle, DATA_PRINT print) {
    LList* list = AsList(handle);
    if (list == nullptr || print == nullptr) return;
    // node->next is read after print returns, so the callback must not remove the node it is
    // shown.
    for (LinkNode* node = list->header.next; node != nullptr; node = node->next) print(node->data);
}

void Destroy_LinkList(LinkList handle) {
    LList* list = AsList(handle);
    if (list == nullptr) return;
    LinkNode* node = list->header.next;
    while (node != nullptr) {
        // The successor is saved first, as node may not be read after the delete.
        LinkNode* next = node->next;
        delete node;
        node = next;
    }
    delete list;
    // The confirmation line the list has always printed ("list memory released").
    std::printf("链表内存释放!\r\n");
}
