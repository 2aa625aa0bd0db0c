// probe-echo: the probe server the measurement tests talk to (never
// shipped). Each --listen address gets one UDP socket; every datagram is
// answered from that socket with "<source ip>:<source port>\t" and the
// datagram itself, whether it came straight from a probe connection or
// through a SOCKS5 relay (then it begins with the probe address and a tab).
// Per listener and connection name the test can add delay with jitter,
// loss, silence, duplicates and hostile replies.
//
// Usage:
//
//	probe-echo --listen ADDR [--listen ADDR ...] --control SOCKET
//
// It prints one JSON line {"listen":[...]} with the bound addresses once it
// serves, then answers control requests on the UNIX socket, one JSON object
// a line, one JSON reply a line:
//
//	{"cmd":"set","listener":"ip:port"|"","name":"..."|"","delay_ms":N,"jitter_ms":N,
//	 "loss":0..1,"silent":bool,"dup":bool,"hostile":"short|notab|long|badid|othersrc|shortpub"}
//	{"cmd":"requests"}  -> {"requests":[{"time_ms","time_us","source","listener","name","id","bytes","relayed"}]}
//	{"cmd":"clear"}     -> forgets rules and requests
//
// It ends when its standard input closes.
package main

import (
	"bufio"
	"encoding/binary"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"log"
	"math/rand"
	"net"
	"os"
	"strings"
	"sync"
	"time"
)

type multiFlag []string

func (m *multiFlag) String() string     { return strings.Join(*m, " ") }
func (m *multiFlag) Set(v string) error { *m = append(*m, v); return nil }

type rule struct {
	Listener string  `json:"listener"`
	Name     string  `json:"name"`
	DelayMs  int     `json:"delay_ms"`
	JitterMs int     `json:"jitter_ms"`
	Loss     float64 `json:"loss"`
	Silent   bool    `json:"silent"`
	Dup      bool    `json:"dup"`
	Hostile  string  `json:"hostile"`
}

type request struct {
	TimeMs   int64  `json:"time_ms"`
	TimeUs   int64  `json:"time_us"`
	Source   string `json:"source"`
	Listener string `json:"listener"`
	Name     string `json:"name"`
	ID       uint64 `json:"id"`
	Bytes    int    `json:"bytes"`
	Relayed  bool   `json:"relayed"`
}

type server struct {
	mu       sync.Mutex
	rules    []rule
	requests []request
	rng      *rand.Rand
}

// The rule for a listener and name: the last one set that matches.
func (s *server) ruleFor(listener, name string) rule {
	s.mu.Lock()
	defer s.mu.Unlock()
	for i := len(s.rules) - 1; i >= 0; i-- {
		r := s.rules[i]
		if (r.Listener == "" || r.Listener == listener) && (r.Name == "" || r.Name == name) {
			return r
		}
	}
	return rule{}
}

// parse reads a probe request: an optional "probe-address\t" prefix, send
// time, id, name length, name. ok is false for anything else.
func parse(p []byte) (name string, id uint64, relayed bool, ok bool) {
	if tab := strings.IndexByte(string(p[:min(len(p), 24)]), '\t'); tab > 0 {
		if _, err := net.ResolveUDPAddr("udp4", string(p[:tab])); err == nil {
			relayed = true
			p = p[tab+1:]
		}
	}
	if len(p) < 17 {
		return "", 0, relayed, false
	}
	id = binary.LittleEndian.Uint64(p[8:16])
	n := int(p[16])
	if len(p) < 17+n {
		return "", 0, relayed, false
	}
	return string(p[17 : 17+n]), id, relayed, true
}

func min(a, b int) int {
	if a < b {
		return a
	}
	return b
}

func (s *server) serve(conn *net.UDPConn, other *net.UDPConn) {
	listener := conn.LocalAddr().String()
	buf := make([]byte, 65536)
	for {
		n, from, err := conn.ReadFromUDP(buf)
		if err != nil {
			return
		}
		payload := append([]byte(nil), buf[:n]...)
		name, id, relayed, ok := parse(payload)
		s.mu.Lock()
		now := time.Now()
		s.requests = append(s.requests, request{now.UnixMilli(), now.UnixMicro(), from.String(),
			listener, name, id, n, relayed})
		lost := s.rng.Float64()
		jitter := s.rng.Float64()
		s.mu.Unlock()
		if !ok {
			continue
		}
		r := s.ruleFor(listener, name)
		if r.Silent || lost < r.Loss {
			continue
		}
		reply := s.reply(r, from, payload, relayed)
		via := conn
		if r.Hostile == "othersrc" {
			via = other
		}
		delay := time.Duration(r.DelayMs)*time.Millisecond +
			time.Duration(jitter*float64(r.JitterMs))*time.Millisecond
		send := func() {
			via.WriteToUDP(reply, from)
			if r.Dup {
				via.WriteToUDP(reply, from)
			}
		}
		if delay > 0 {
			time.AfterFunc(delay, send)
		} else {
			send()
		}
	}
}

func (s *server) reply(r rule, from *net.UDPAddr, payload []byte, relayed bool) []byte {
	public := from.String()
	if r.Hostile == "shortpub" {
		public = "1.2.3.4"
	}
	out := append([]byte(public+"\t"), payload...)
	switch r.Hostile {
	case "short":
		out = out[:len(public)+10]
	case "notab":
		out = append([]byte(public), payload...)
	case "long":
		out = append(out, make([]byte, 1100)...)
	case "badid":
		off := len(public) + 1 + 8
		if relayed {
			off += strings.IndexByte(string(payload), '\t') + 1
		}
		if off < len(out) {
			out[off] ^= 0x5a
		}
	}
	return out
}

func (s *server) control(c net.Conn) {
	defer c.Close()
	in := bufio.NewScanner(c)
	for in.Scan() {
		var req struct {
			Cmd string `json:"cmd"`
			rule
		}
		var reply interface{}
		if err := json.Unmarshal(in.Bytes(), &req); err != nil {
			reply = map[string]string{"error": err.Error()}
		} else {
			switch req.Cmd {
			case "set":
				s.mu.Lock()
				s.rules = append(s.rules, req.rule)
				s.mu.Unlock()
				reply = map[string]bool{"ok": true}
			case "requests":
				s.mu.Lock()
				reply = map[string][]request{"requests": append([]request{}, s.requests...)}
				s.mu.Unlock()
			case "clear":
				s.mu.Lock()
				s.rules, s.requests = nil, nil
				s.mu.Unlock()
				reply = map[string]bool{"ok": true}
			default:
				reply = map[string]string{"error": "unknown command"}
			}
		}
		b, _ := json.Marshal(reply)
		c.Write(append(b, '\n'))
	}
}

func main() {
	var listen multiFlag
	flag.Var(&listen, "listen", "UDP address to answer on (repeatable)")
	ctl := flag.String("control", "", "UNIX socket for control requests")
	flag.Parse()
	if len(listen) == 0 || *ctl == "" {
		log.Fatal("need --listen and --control")
	}
	s := &server{rng: rand.New(rand.NewSource(1))}
	var bound []string
	for _, a := range listen {
		addr, err := net.ResolveUDPAddr("udp4", a)
		if err != nil {
			log.Fatal(err)
		}
		conn, err := net.ListenUDP("udp4", addr)
		if err != nil {
			log.Fatal(err)
		}
		other, err := net.ListenUDP("udp4", &net.UDPAddr{IP: addr.IP})
		if err != nil {
			log.Fatal(err)
		}
		bound = append(bound, conn.LocalAddr().String())
		go s.serve(conn, other)
	}
	os.Remove(*ctl)
	l, err := net.Listen("unix", *ctl)
	if err != nil {
		log.Fatal(err)
	}
	go func() {
		for {
			c, err := l.Accept()
			if err != nil {
				return
			}
			go s.control(c)
		}
	}()
	b, _ := json.Marshal(map[string][]string{"listen": bound})
	fmt.Println(string(b))
	io.Copy(io.Discard, os.Stdin)
	l.Close()
	os.Remove(*ctl)
}
