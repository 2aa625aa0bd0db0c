// zv_list: singly linked list of opaque pointers; a node may carry a release
// callback for its element. Embedded by value; not thread-safe.
#pragma once

typedef void (*zv_list_release_fn)(void *data);

struct zv_list_node {
    void *data;
    zv_list_release_fn release;
    zv_list_node *next;
};

struct zv_list {
    zv_list_node *head;
    int size;
};

zv_list *init_list(zv_list *list);
int list_size(const zv_list *list);
bool is_empty(const zv_list *list);
zv_list *add_head(zv_list *list, void *data, zv_list_release_fn release);
zv_list *add_tail(zv_list *list, void *data, zv_list_release_fn release);
void *remove_head(zv_list *list);
void *get(const zv_list *list, int index);
void set(zv_list *list, int index, void *data);
int remove_element(zv_list *list, void *data);
void free_list(zv_list *list);
