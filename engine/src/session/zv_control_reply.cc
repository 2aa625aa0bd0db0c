#include "session/zv_control_reply.h"

#include <cstring>

namespace {

// Built-in gob type ids.
enum {
    T_BOOL = 1,
    T_INT = 2,
    T_UINT = 3,
    T_FLOAT = 4,
    T_BYTES = 5,
    T_STRING = 6,
    T_COMPLEX = 7,
    T_INTERFACE = 8,
    T_FIRST_USER = 9,
};

// wireType fields (1-based field numbers).
enum { W_ARRAY = 1, W_SLICE = 2, W_STRUCT = 3, W_MAP = 4, W_LAST = 7 };

constexpr int kMaxDepth = 32;
constexpr int64_t kMaxTypeId = INT32_MAX;

// Bounded reader of one message's content; any overrun clears ok.
struct cursor {
    const uint8_t *p;
    size_t n;
    bool ok = true;

    uint64_t get_uint() {
        if (!ok || n == 0) return fail();
        uint8_t b = *p;
        if (b < 0x80) {
            p++, n--;
            return b;
        }
        size_t len = (size_t)(0x100 - b);
        if (len > 8 || n < 1 + len) return fail();
        uint64_t v = 0;
        for (size_t i = 1; i <= len; i++) v = v << 8 | p[i];
        p += 1 + len, n -= 1 + len;
        return v;
    }
    int64_t get_int() {
        uint64_t u = get_uint();
        return (u & 1) ? (int64_t)~(u >> 1) : (int64_t)(u >> 1);
    }
    bool get_bytes(std::string *out) {
        uint64_t len = get_uint();
        if (!ok || len > n) return fail(), false;
        if (out) out->assign((const char *)p, (size_t)len);
        p += len, n -= (size_t)len;
        return true;
    }
    uint64_t fail() {
        ok = false;
        return 0;
    }
};

using types_t = std::map<int64_t, zv_control_reader::wire_type>;

// Walks a struct value: calls field(index) for each field present, which must
// consume the field's value. Field numbers come as deltas; 0 ends the struct.
template <typename F>
bool walk_struct(cursor *c, size_t nfields, F field) {
    int64_t index = -1;
    for (;;) {
        uint64_t delta = c->get_uint();
        if (!c->ok) return false;
        if (delta == 0) return true;
        if (delta > nfields || index + (int64_t)delta >= (int64_t)nfields) return false;
        index += (int64_t)delta;
        if (!field((size_t)index) || !c->ok) return false;
    }
}

bool skip_value(cursor *c, const types_t &types, int64_t id, int depth);

// Element count of an array, slice or map: every element takes one byte at
// least, so a count beyond the bytes left is a lie.
bool get_count(cursor *c, uint64_t *count) {
    *count = c->get_uint();
    return c->ok && *count <= c->n;
}

bool skip_value(cursor *c, const types_t &types, int64_t id, int depth) {
    if (depth > kMaxDepth) return false;
    switch (id) {
    case T_BOOL:
    case T_INT:
    case T_UINT:
    case T_FLOAT:
        c->get_uint();
        return c->ok;
    case T_COMPLEX:
        c->get_uint();
        c->get_uint();
        return c->ok;
    case T_BYTES:
    case T_STRING:
        return c->get_bytes(nullptr);
    default:
        break;
    }
    auto it = types.find(id);
    if (it == types.end()) return false;  // interfaces too: the node sends none
    const zv_control_reader::wire_type &t = it->second;
    uint64_t count = 0;
    switch (t.kind) {
    case W_ARRAY:
    case W_SLICE:
        if (!get_count(c, &count)) return false;
        for (uint64_t i = 0; i < count; i++)
            if (!skip_value(c, types, t.elem, depth + 1)) return false;
        return true;
    case W_MAP:
        if (!get_count(c, &count)) return false;
        for (uint64_t i = 0; i < count; i++)
            if (!skip_value(c, types, t.key, depth + 1) ||
                !skip_value(c, types, t.elem, depth + 1))
                return false;
        return true;
    case W_STRUCT:
        return walk_struct(c, t.fields.size(), [&](size_t i) {
            return skip_value(c, types, t.fields[i].id, depth + 1);
        });
    default:  // GobEncoder, BinaryMarshaler, TextMarshaler: opaque bytes
        return c->get_bytes(nullptr);
    }
}

// CommonType {Name string, Id int}.
bool read_common(cursor *c, zv_control_reader::wire_type *t) {
    return walk_struct(c, 2, [&](size_t i) {
        if (i == 0) return c->get_bytes(&t->name);
        c->get_int();
        return c->ok;
    });
}

// The wireType value of a definition message.
bool read_wire_type(cursor *c, zv_control_reader::wire_type *t) {
    int seen = 0;
    bool ok = walk_struct(c, W_LAST, [&](size_t i) {
        if (seen++) return false;  // exactly one kind per definition
        t->kind = (int)i + 1;
        switch (t->kind) {
        case W_ARRAY:  // {CommonType, Elem, Len}
        case W_SLICE:  // {CommonType, Elem}
        case W_MAP:    // {CommonType, Key, Elem}
            return walk_struct(c, t->kind == W_SLICE ? 2 : 3, [&](size_t f) {
                if (f == 0) return read_common(c, t);
                int64_t v = c->get_int();
                if (t->kind == W_MAP && f == 1)
                    t->key = v;
                else if (t->kind == W_ARRAY && f == 2)
                    t->len = v;
                else
                    t->elem = v;
                return c->ok;
            });
        case W_STRUCT:  // {CommonType, Field []fieldType{Name, Id}}
            return walk_struct(c, 2, [&](size_t f) {
                if (f == 0) return read_common(c, t);
                uint64_t count = 0;
                if (!get_count(c, &count)) return false;
                for (uint64_t k = 0; k < count; k++) {
                    zv_control_reader::field fd{"", 0};
                    if (!walk_struct(c, 2, [&](size_t g) {
                            if (g == 0) return c->get_bytes(&fd.name);
                            fd.id = c->get_int();
                            return c->ok;
                        }))
                        return false;
                    t->fields.push_back(std::move(fd));
                }
                return true;
            });
        default:
            return walk_struct(c, 1, [&](size_t) { return read_common(c, t); });
        }
    });
    return ok && seen == 1;
}

// Response {ServiceMethod, Seq, Error}, fields found by name.
bool read_header(cursor *c, const types_t &types, const zv_control_reader::wire_type &t,
                 zv_control_reply *r) {
    return walk_struct(c, t.fields.size(), [&](size_t i) {
        const zv_control_reader::field &f = t.fields[i];
        if (f.name == "ServiceMethod" && f.id == T_STRING) return c->get_bytes(&r->method);
        if (f.name == "Error" && f.id == T_STRING) return c->get_bytes(&r->error);
        if (f.name == "Seq" && f.id == T_UINT) {
            r->seq = c->get_uint();
            return c->ok;
        }
        return skip_value(c, types, f.id, 1);
    });
}

// Reply bodies: Accepted of an AuthReply, IPs of a LookupReply; other fields
// and other bodies are skipped.
bool read_body(cursor *c, const types_t &types, const zv_control_reader::wire_type &t,
               zv_control_reply *r) {
    return walk_struct(c, t.fields.size(), [&](size_t i) {
        const zv_control_reader::field &f = t.fields[i];
        if (f.name == "Accepted" && f.id == T_BOOL) {
            r->accepted = c->get_uint() != 0;
            return c->ok;
        }
        auto it = types.find(f.id);
        if (f.name == "IPs" && it != types.end() && it->second.kind == W_SLICE &&
            it->second.elem == T_BYTES) {
            uint64_t count = 0;
            if (!get_count(c, &count)) return false;
            for (uint64_t k = 0; k < count; k++) {
                std::string ip;
                if (!c->get_bytes(&ip)) return false;
                r->ips.push_back(std::move(ip));
            }
            return true;
        }
        return skip_value(c, types, f.id, 1);
    });
}

}  // namespace

void zv_control_reader::reset() {
    gen_++;
    buf_.clear();
    off_ = 0;
    types_.clear();
    have_header_ = false;
    cur_ = zv_control_reply();
    broken_ = false;
}

int zv_control_reader::feed(const uint8_t *data, size_t len, const reply_fn &on_reply) {
    if (broken_) return -1;
    std::vector<zv_control_reply> done;
    if (len) buf_.insert(buf_.end(), data, data + len);
    for (;;) {
        cursor c{buf_.data() + off_, buf_.size() - off_};
        uint64_t size = c.get_uint();
        if (!c.ok) {
            // A length cut short waits for more; one wider than 8 bytes never fits.
            if (c.n > 0 && c.p[0] >= 0x80 && 0x100 - c.p[0] > 8) broken_ = true;
            break;
        }
        if (size == 0 || size > ZV_CONTROL_MAX_MESSAGE) {
            broken_ = true;
            break;
        }
        if (size > c.n) break;
        size_t head = buf_.size() - off_ - c.n;
        off_ += head + (size_t)size;
        if (message(c.p, (size_t)size, &done) != 0) {
            broken_ = true;
            break;
        }
    }
    int rc = 0;
    if (broken_) {
        buf_.clear();
        off_ = 0;
        rc = -1;
    }
    // Keep only what is still unread.
    if (off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
    } else if (off_ > 4096) {
        buf_.erase(buf_.begin(), buf_.begin() + (ptrdiff_t)off_);
        off_ = 0;
    }
    // Replies go out after the parse: a callback may reset the reader (the
    // stream is being reopened), and then the rest belongs to the old stream.
    const uint64_t gen = gen_;
    for (const zv_control_reply &r : done) {
        if (gen_ != gen) break;
        on_reply(r);
    }
    return gen_ == gen ? rc : 0;
}

int zv_control_reader::message(const uint8_t *p, size_t n, std::vector<zv_control_reply> *out) {
    cursor c{p, n};
    int64_t id = c.get_int();
    if (!c.ok) return -1;
    if (id < 0) {
        // A definition: each id once per stream, never a built-in one, and
        // within Go's int32 type ids (which also keeps -id defined).
        if (id < -kMaxTypeId || -id < T_FIRST_USER || types_.count(-id)) return -1;
        wire_type t{};
        if (!read_wire_type(&c, &t)) return -1;
        types_.emplace(-id, std::move(t));
        return 0;
    }
    auto it = types_.find(id);
    if (it == types_.end() || it->second.kind != W_STRUCT) {
        // The node's replies are all structs; a bare value of a known type
        // (delta 0, then the value) is read past.
        if (c.get_uint() != 0 || !c.ok || !have_header_) return -1;
        if (!skip_value(&c, types_, id, 0)) return -1;
        have_header_ = false;
        out->push_back(cur_);
        return 0;
    }
    if (!have_header_) {
        cur_ = zv_control_reply();
        if (!read_header(&c, types_, it->second, &cur_)) return -1;
        have_header_ = true;
        return 0;
    }
    if (!read_body(&c, types_, it->second, &cur_)) return -1;
    have_header_ = false;
    out->push_back(cur_);
    return 0;
}

bool zv_control_calls::answer(const zv_control_reply &r) {
    auto it = calls_.find(r.seq);
    if (it == calls_.end() || it->second.method != r.method) return false;
    calls_.erase(it);
    return true;
}
