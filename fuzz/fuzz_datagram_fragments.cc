// Arbitrary fragment sequences on the datagram flows of one connection,
// checked against a model of plain reassembly: one buffer per message, a
// fragment at a taken offset ignored, later bytes over earlier ones, the
// message delivered once [0, size of its last fragment) has all arrived.
// The model forgets a message whenever the flow no longer has it (purged,
// given up over budget, flow closed); everything the flow delivers must then
// be what the model delivers, and the budgets and their totals must hold
// after every step.
//
// Input: records of 6 bytes: op, seq, offset (2, big-endian), length (2).
// op bits 0-3 the flow (enough flows to go over the connection's budget),
// bit 4 More, bits 5-6 time (+0, +1 ms, +5 s + 1 µs, +0), bit 7 close and
// reopen the flow instead of a fragment. The fragment's bytes are taken from
// a fixed pseudo-random pattern at a place set by the record's index, so
// fragments that overlap do not agree.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mpq/conn/mpq_conn_public.h"
#include "mpq/conn/mpq_datagram.h"
#include "mpq/wire/mpq_parse.h"

namespace {

const int kFlows = 16;

struct Model {
    bool done = false;
    uint32_t real = 0;
    std::vector<unsigned char> buf;
    std::vector<std::pair<uint32_t, uint32_t>> spans;  // offset, end; arrival order

    bool has(uint32_t off) const {
        for (const auto &s : spans)
            if (s.first == off) return true;
        return false;
    }
    void add(uint32_t off, const unsigned char *p, size_t len) {
        const uint32_t end = off + (uint32_t)len;
        if (buf.size() < end) buf.resize(end);
        if (len) memcpy(buf.data() + off, p, len);
        spans.push_back({off, end});
    }
    bool complete() const {
        if (real == 0 || buf.size() < real) return false;
        uint32_t covered = 0;
        for (bool grew = true; grew && covered < real;) {
            grew = false;
            for (const auto &s : spans)
                if (s.first <= covered && s.second > covered) {
                    covered = s.second;
                    grew = true;
                }
        }
        return covered >= real;
    }
};

struct Harness {
    mpq_hash *table = nullptr;
    std::unique_ptr<mpq_conn_public> pub{new mpq_conn_public()};
    std::vector<std::string> got;
    std::map<uint32_t, Model> model[kFlows];  // by seq, per flow

    static void on_datagram(mpq_datagram *flow, const void *data, size_t size) {
        static_cast<Harness *>(flow->cb_ctx)->got.emplace_back((const char *)data, size);
    }
    static constexpr mpq_stream_if kIf = [] {
        mpq_stream_if sif = {};
        sif.on_datagram = on_datagram;
        return sif;
    }();
    static uint32_t id(int f) { return 2 * (uint32_t)f + 1; }

    void open(int f, uint64_t now) {
        mpq_datagram *flow = mpq_datagram_new(id(f), pub.get(), &kIf, this, now);
        if (!flow) __builtin_trap();
        if (mpq_datagram_insert(table, flow) != 0) __builtin_trap();
    }
    void close(int f) {
        mpq_datagram *flow = find_datagram_by_id(table, id(f));
        mpq_datagram_remove(table, flow);
        mpq_datagram_destroy(flow);
        model[f].clear();
    }

    // What the model delivers for this fragment, if anything.
    bool model_in(int f, uint32_t seq, uint16_t off, bool more, const unsigned char *p, size_t len,
                  std::string *out) {
        const uint32_t end = off + (uint32_t)len;
        auto it = model[f].find(seq);
        if (it == model[f].end()) {
            Model &m = model[f][seq];
            if (off == 0 && !more) {
                m.done = true;
                *out = std::string((const char *)p, len);
                return true;
            }
            if (off > 0 && !more) m.real = end;
            m.add(off, p, len);
            return false;
        }
        Model &m = it->second;
        if (m.done || m.has(off)) return false;
        m.add(off, p, len);
        if (off > 0 && !more) m.real = end;
        if (!m.complete()) return false;
        m.done = true;
        *out = std::string((const char *)m.buf.data(), m.real);
        return true;
    }

    void check() {
        uint64_t bytes = 0, dropped = 0;
        uint32_t msgs = 0;
        for (int f = 0; f < kFlows; ++f) {
            mpq_datagram *flow = find_datagram_by_id(table, id(f));
            // The model keeps only what the flow still has.
            for (auto it = model[f].begin(); it != model[f].end();)
                it = find_datagram_frame(flow, it->first) ? std::next(it) : model[f].erase(it);
            const mpq_dg_reasm &r = flow->dg_reasm;
            if (r.bytes > MPQ_DATAGRAM_FLOW_REASM_BYTES) __builtin_trap();
            if (r.msgs > MPQ_DATAGRAM_FLOW_REASM_MSGS) __builtin_trap();
            if ((r.msgs == 0) != (r.bytes == 0) || (r.msgs == 0) != (r.oldest == nullptr))
                __builtin_trap();
            bytes += r.bytes;
            msgs += r.msgs;
            dropped += r.dropped;
        }
        const mpq_dg_reasm &c = pub->cp_dg_reasm;
        if (c.bytes > MPQ_DATAGRAM_CONN_REASM_BYTES) __builtin_trap();
        if (c.bytes != bytes || c.msgs != msgs) __builtin_trap();
        // Closing a flow takes its dropped count away, not the connection's.
        if (c.dropped < dropped) __builtin_trap();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Harness h;
    h.table = mpq_hash_create();
    if (!h.table) return 0;
    uint64_t now = 1000000;
    for (int f = 0; f < kFlows; ++f) h.open(f, now);
    // Fragments are windows of this at a place chosen by the record's index.
    static const std::vector<unsigned char> pattern = [] {
        std::vector<unsigned char> p(2 * 65536);
        uint32_t x = 1;
        for (auto &b : p) b = (unsigned char)((x = x * 1103515245u + 12345u) >> 16);
        return p;
    }();
    for (size_t i = 0; i + 6 <= size; i += 6) {
        const uint8_t op = data[i];
        const int f = op & 0xF;
        const bool more = op & 0x10;
        const unsigned t = (op >> 5) & 3;
        now += t == 1 ? 1000 : t == 2 ? 5000001 : 0;
        if (op & 0x80) {
            h.close(f);
            h.open(f, now);
            h.check();
            continue;
        }
        const uint32_t seq = data[i + 1];
        const uint16_t off = (uint16_t)(data[i + 2] << 8 | data[i + 3]);
        const size_t len = (size_t)(data[i + 4] << 8 | data[i + 5]);
        const unsigned char *bytes = pattern.data() + (i / 6 * 7919) % 65536;

        datagram_header dh = {};
        dh.FlowID = Harness::id(f);
        dh.Seq = seq;
        dh.FragOffset = off;
        dh.MoreFragments = more;
        dh.HasLength = 1;
        h.got.clear();
        const int rc = mpq_datagram_frame_in(h.table, &dh, bytes, len, now);
        const bool too_far = (size_t)off + len >= MPQ_DATAGRAM_MAX_END;
        if ((rc != 0) != too_far) __builtin_trap();
        std::string want;
        const bool delivers = !too_far && h.model_in(f, seq, off, more, bytes, len, &want);
        if (h.got.size() != (delivers ? 1u : 0u)) __builtin_trap();
        if (delivers && h.got[0] != want) __builtin_trap();
        h.check();
    }
    for (int f = 0; f < kFlows; ++f) h.close(f);
    if (h.pub->cp_dg_reasm.bytes || h.pub->cp_dg_reasm.msgs || h.pub->cp_dg_reasm.oldest)
        __builtin_trap();
    mpq_hash_destroy(h.table);
    return 0;
}
