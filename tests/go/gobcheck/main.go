// gobcheck decodes, with Go's own encoding/gob, the byte streams the engine
// writes, into the records the access node declares, and prints what it read.
//
// Input on stdin: records of one kind byte ('P' PATH_INFO body, 'R' control
// stream requests), a big-endian uint32 length and that many bytes. Each
// record is a gob stream of its own, decoded by a fresh decoder that must
// consume it entirely.
package main

import (
	"bufio"
	"bytes"
	"encoding/binary"
	"encoding/gob"
	"errors"
	"fmt"
	"io"
	"os"
)

type PathInfoFrame struct {
	PathID    uint
	Priority  uint
	LocalAddr string
	NIC       string
}

// Request as net/rpc sends it.
type Request struct {
	ServiceMethod string
	Seq           uint64
}

type AuthArgs struct {
	Token string
	T2Acc bool
}

type HeartbeatArgs struct{}

type LookupArgs struct {
	Host string
}

func decodePathInfo(out io.Writer, dec *gob.Decoder) error {
	for {
		var f PathInfoFrame
		if err := dec.Decode(&f); err != nil {
			if errors.Is(err, io.EOF) {
				return nil
			}
			return err
		}
		fmt.Fprintf(out, "PathInfoFrame PathID=%d Priority=%d LocalAddr=%q NIC=%q\n",
			f.PathID, f.Priority, f.LocalAddr, f.NIC)
	}
}

func decodeRequests(out io.Writer, dec *gob.Decoder) error {
	for {
		var req Request
		if err := dec.Decode(&req); err != nil {
			if errors.Is(err, io.EOF) {
				return nil
			}
			return err
		}
		fmt.Fprintf(out, "Request ServiceMethod=%q Seq=%d\n", req.ServiceMethod, req.Seq)
		switch req.ServiceMethod {
		case "Control.Auth":
			var a AuthArgs
			if err := dec.Decode(&a); err != nil {
				return fmt.Errorf("AuthArgs: %w", err)
			}
			fmt.Fprintf(out, "AuthArgs Token=%q T2Acc=%t\n", a.Token, a.T2Acc)
		case "Control.Heartbeat":
			var h HeartbeatArgs
			if err := dec.Decode(&h); err != nil {
				return fmt.Errorf("HeartbeatArgs: %w", err)
			}
			fmt.Fprintf(out, "HeartbeatArgs\n")
		case "Control.LookupIP":
			var l LookupArgs
			if err := dec.Decode(&l); err != nil {
				return fmt.Errorf("LookupArgs: %w", err)
			}
			fmt.Fprintf(out, "LookupArgs Host=%q\n", l.Host)
		default:
			return fmt.Errorf("unknown service method %q", req.ServiceMethod)
		}
	}
}

func run(in io.Reader, out io.Writer) error {
	r := bufio.NewReader(in)
	for n := 1; ; n++ {
		kind, err := r.ReadByte()
		if err == io.EOF {
			return nil
		}
		if err != nil {
			return err
		}
		var size uint32
		if err := binary.Read(r, binary.BigEndian, &size); err != nil {
			return fmt.Errorf("record %d: length: %w", n, err)
		}
		body := make([]byte, size)
		if _, err := io.ReadFull(r, body); err != nil {
			return fmt.Errorf("record %d: body: %w", n, err)
		}
		fmt.Fprintf(out, "record %d %c %d bytes\n", n, kind, size)
		src := bytes.NewReader(body)
		dec := gob.NewDecoder(src)
		switch kind {
		case 'P':
			err = decodePathInfo(out, dec)
		case 'R':
			err = decodeRequests(out, dec)
		default:
			err = fmt.Errorf("unknown kind %q", kind)
		}
		if err != nil {
			return fmt.Errorf("record %d: %w", n, err)
		}
		if src.Len() != 0 {
			return fmt.Errorf("record %d: %d bytes left over", n, src.Len())
		}
	}
}

func main() {
	out := bufio.NewWriter(os.Stdout)
	err := run(os.Stdin, out)
	out.Flush()
	if err != nil {
		fmt.Fprintln(os.Stderr, "gobcheck:", err)
		os.Exit(1)
	}
}
