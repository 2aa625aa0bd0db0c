// zv_gob_rpc: the requests the control session writes on the control stream,
// in the gob encoding of Go's net/rpc: a Request {ServiceMethod, Seq} followed
// by the method's argument record. Type definitions go out once per control
// stream: Request and AuthArgs with the authentication, HeartbeatArgs and
// LookupArgs with the first request of their kind (the caller says which).
//
// Each writer appends one whole request (all its gob messages, each with its
// length in front) at buf and returns the bytes written, or -1 when the request
// does not fit in room: a request is never cut, because the access node would
// take the next request's messages for the missing ones.
// Stateless; the control session calls it on the engine loop thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Request value prefixes: type id, field delta, ServiceMethod, delta to Seq.
extern const uint8_t c_rpc_heartbeat[22];
extern const uint8_t c_rpc_lookup[21];

// Request definition, Request {"Control.Auth", 0}, AuthArgs definition and
// AuthArgs {token, false}. A NULL token is sent as the empty string.
int zv_gob_rpc_auth(uint8_t *buf, size_t room, const char *token);

// Request {"Control.Heartbeat", seq}, [HeartbeatArgs definition], HeartbeatArgs {}.
int zv_gob_rpc_heartbeat(uint8_t *buf, size_t room, uint64_t seq, int with_definition);

// Request {"Control.LookupIP", seq}, [LookupArgs definition], LookupArgs {host}.
int zv_gob_rpc_lookup(uint8_t *buf, size_t room, uint64_t seq, const char *host,
                      int with_definition);

// What a control stream has defined so far; all false on a new stream.
struct zv_gob_rpc_defs {
    bool request;
    bool auth_args;
    bool heartbeat_args;
    bool lookup_args;
};

enum { ZV_RPC_AUTH = 1, ZV_RPC_HEARTBEAT = 2, ZV_RPC_LOOKUP = 3 };

// One call of method (ZV_RPC_*) with sequence seq and its argument (the token
// or the host; unused for a heartbeat), carrying exactly the type definitions
// the stream still lacks, in any order of calls and however often Auth is
// retried: Go's decoder drops a stream that defines a type twice. *defs is
// updated only when the call fits. Bytes written, or -1.
int zv_gob_rpc_call(uint8_t *buf, size_t room, zv_gob_rpc_defs *defs, int method, uint64_t seq,
                    const char *arg);
