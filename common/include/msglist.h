// LinkList: a singly linked list of untyped data pointers with a header node and a size count.
// The list stores pointers only; it never copies, frees or inspects the data. Positions are
// 0-based; positional operations walk from the header. No locking: the owner guards a shared list.
#pragma once

typedef struct _LINKNODE {
    void* data;              // owned by the caller
    struct _LINKNODE* next;  // null at the end
} LinkNode;

typedef struct _LINKLIST {
    LinkNode header;  // data unused; next is the first node
    int size;         // number of nodes
} LList;

typedef void* LinkList;  // the handle callers hold: an LList*

typedef int (*DATA_COMPARE)(void* node_data, void* key);  // non-zero: the node matches
typedef void (*DATA_PRINT)(void* node_data);

LinkList Init_LinkList();
// Inserts before position pos; pos < 0 or pos > size appends. Null list or data: nothing happens.
void Insert_LinkList(LinkList list, int pos, void* data);
void PushFront_LinkList(LinkList list, void* data);
void PushBack_LinkList(LinkList list, void* data);
// Unlinks the node at pos and returns its data; null when pos is out of range.
void* RemoveByPos_LinkList(LinkList list, int pos);
void PopFront_LinkList(LinkList list);
void PopBack_LinkList(LinkList list);
// Unlinks the first node for which compare(node data, data) is non-zero and returns its data.
void* RemoveByVal_LinkList(LinkList list, void* data, DATA_COMPARE compare);
void* Get_LinkListByVal(LinkList list, void* data, DATA_COMPARE compare);
void* Get_LinkList(LinkList list, int pos);
// The size; -1 for a null list.
int Size_LinkList(LinkList list);
void Print_LinkList(LinkList list, DATA_PRINT print);
// Frees every node and the list (not the data) and prints a line to standard output.
void Destroy_LinkList(LinkList list);
