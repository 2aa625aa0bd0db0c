/*
 * Singly linked list with one malloc'd node per element; each node holds the element pointer and
 * an optional release callback. Adding and removing walk pointer-to-link slots, so an empty list
 * and the head need no special case. Every add and unlink keeps size in step. Removing a node runs
 * its release callback before the node is freed.
 */
#include "utils/zv_list.h"

#include <cstdlib>

zv_list *init_list(zv_list *list) {
    list->head = nullptr;
    list->size = 0;
    return list;
}

int list_size(const zv_list *list) { return list->size; }

bool is_empty(const zv_list *list) { return list->size == 0; }

static zv_list_node *new_node(void *data, zv_list_release_fn release) {
    auto *n = static_cast<zv_list_node *>(malloc(sizeof(zv_list_node)));
    if (!n) abort();  // a list that silently drops elements would lose data
    n->data = data;
    n->release = release;
    n->next = nullptr;
    return n;
}

zv_list *add_head(zv_list *list, void *data, zv_list_release_fn release) {
    zv_list_node *n = new_node(data, release);
    n->next = list->head;
    list->head = n;
    list->size++;
    return list;
}

// Walks to the last link, so the cost grows with the list's length.
zv_list *add_tail(zv_list *list, void *data, zv_list_release_fn release) {
    zv_list_node *n = new_node(data, release);
    zv_list_node **link = &list->head;
    while (*link) link = &(*link)->next;
    *link = n;
    list->size++;
    return list;
}

static void *unlink_node(zv_list *list, zv_list_node **link) {
    zv_list_node *n = *link;
    *link = n->next;
    list->size--;
    void *data = n->data;
    // Release runs before data is returned, so what the returned pointer still refers to depends
    // on that callback.
    if (n->release) n->release(data);
    free(n);
    return data;
}

void *remove_head(zv_list *list) {
    if (!list->head) return nullptr;
    return unlink_node(list, &list->head);
}

static zv_list_node *node_at(const zv_list *list, int index) {
    // An index out of range, negative ones included, gives null. get then returns null, just as it
    // does for a stored null element.
    if (index < 0 || index >= list->size) return nullptr;
    zv_list_node *n = list->head;
    while (index-- > 0) n = n->next;
    return n;
}

void *get(const zv_list *list, int index) {
    zv_list_node *n = node_at(list, index);
    return n ? n->data : nullptr;
}

void set(zv_list *list, int index, void *data) {
    zv_list_node *n = node_at(list, index);
    if (n) n->data = data;
}

// Compares pointers, not contents; with duplicates only the first match is removed. Returns 1 when
// an element was removed, 0 when none matched.
int remove_element(zv_list *list, void *data) {
    for (zv_list_node **link = &list->head; *link; link = &(*link)->next) {
        if ((*link)->data == data) {
            unlink_node(list, link);
            return 1;
        }
    }
    return 0;
}

// Releases every element. The list ends with head null and size 0 and can be reused without
// init_list.
void free_list(zv_list *list) {
    while (list->head) remove_head(list);
}
