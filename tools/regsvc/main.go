// regsvc: the registration service the engine's tests talk to (never
// shipped). HTTPS listeners with certificates from a CA made at start-up,
// replies chosen by rules the test sets, UDP ping responders at the access
// points' detect addresses, and a small DNS responder for namespace tests.
//
// Usage:
//
//	regsvc -ctl SOCKET -ca CA.pem -https ADDR=NAME[,NAME...] [-https ...] [-dns ADDR]
//
// A PUT to "/sink/..." streams its body to a file instead: the sink keeps
// length, SHA-256 and headers of each upload, answers 403 once the URL's
// "expires" (Unix seconds) has passed, and can reset, stall or answer 500 on
// the first N attempts (op "sink").
//
// It prints one JSON line {"https":[...],"dns":"..."} with the bound
// addresses once it serves, then answers control requests on the UNIX
// socket: one JSON object a line, one JSON reply a line (see handleControl).
package main

import (
	"bufio"
	"bytes"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"encoding/pem"
	"flag"
	"fmt"
	"io"
	"log"
	"math/big"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"
)

type multiFlag []string

func (m *multiFlag) String() string     { return strings.Join(*m, " ") }
func (m *multiFlag) Set(v string) error { *m = append(*m, v); return nil }

// rule: how to answer a request. Zero fields match anything.
type rule struct {
	Path      string            `json:"path"`
	Listener  int               `json:"listener"` // index of -https, -1 any
	From      string            `json:"from"`     // client address
	Status    int               `json:"status"`
	Body      string            `json:"body"`
	Headers   map[string]string `json:"headers"`
	DelayMs   int               `json:"delay_ms"`
	Raw       string            `json:"raw"`        // written as is instead of a response
	BodyB64   string            `json:"body_b64"`   // body bytes (base64), instead of body
	Repeat    int               `json:"repeat"`     // the body this many times
	TrickleMs int               `json:"trickle_ms"` // one byte at a time, this far apart
}

// One upload the sink took.
type upload struct {
	Path    string            `json:"path"`
	Length  int64             `json:"length"`
	SHA256  string            `json:"sha256"`
	Headers map[string]string `json:"headers"`
	Status  int               `json:"status"`
	Outcome string            `json:"outcome"` // "stored", "expired", "reset", "stall", "500"
}

type request struct {
	Listener int               `json:"listener"`
	Path     string            `json:"path"`
	Host     string            `json:"host"`
	SNI      string            `json:"sni"`
	Body     string            `json:"body"`
	From     string            `json:"from"`
	Method   string            `json:"method"`
	BodyLen  int               `json:"body_len"`
	Headers  map[string]string `json:"headers"`
}

type responder struct {
	conn    *net.UDPConn
	other   *net.UDPConn
	delay   time.Duration
	lossPct int
	silent  bool
	mode    string // "echo", "bad_ts", "other_source"
	seen    int
	from    map[string]int
}

type dnsQuery struct {
	Name string `json:"name"`
	From string `json:"from"`
}

type service struct {
	mu         sync.Mutex
	rules      []rule
	requests   []request
	responders []*responder
	dnsRecords map[string]string
	dnsQueries []dnsQuery
	sinkDir    string
	uploads    []upload
	failMode   string // "reset", "stall", "500" or ""
	failCount  int    // attempts still to fail
}

func headerMap(h http.Header) map[string]string {
	out := map[string]string{}
	for k, v := range h {
		out[k] = strings.Join(v, ", ")
	}
	return out
}

// sink takes one PUT: its body goes to a file, never into memory.
func (s *service) sink(w http.ResponseWriter, req *http.Request) {
	rec := upload{Path: req.URL.Path, Headers: headerMap(req.Header)}
	s.mu.Lock()
	mode := ""
	if s.failCount > 0 {
		s.failCount--
		mode = s.failMode
	}
	s.mu.Unlock()
	save := func() {
		s.mu.Lock()
		s.uploads = append(s.uploads, rec)
		s.mu.Unlock()
	}
	if exp := req.URL.Query().Get("expires"); exp != "" {
		if t, err := strconv.ParseInt(exp, 10, 64); err == nil && time.Now().Unix() > t {
			io.Copy(io.Discard, req.Body)
			rec.Status, rec.Outcome = http.StatusForbidden, "expired"
			save()
			w.WriteHeader(http.StatusForbidden)
			io.WriteString(w, "<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>")
			return
		}
	}
	switch mode {
	case "reset", "stall":
		rec.Outcome = mode
		save()
		hj, ok := w.(http.Hijacker)
		if !ok {
			return
		}
		conn, _, err := hj.Hijack()
		if err != nil {
			return
		}
		if mode == "stall" {
			// Neither reads nor answers; the client's writes stop moving.
			time.Sleep(60 * time.Second)
		} else if tc, ok := conn.(*tls.Conn); ok {
			if tcp, ok := tc.NetConn().(*net.TCPConn); ok {
				tcp.SetLinger(0)
			}
		}
		conn.Close()
		return
	case "500":
		io.Copy(io.Discard, req.Body)
		rec.Status, rec.Outcome = 500, "500"
		save()
		w.WriteHeader(500)
		return
	}
	f, err := os.CreateTemp(s.sinkDir, "upload-")
	if err != nil {
		w.WriteHeader(500)
		return
	}
	h := sha256.New()
	n, err := io.Copy(io.MultiWriter(f, h), req.Body)
	f.Close()
	os.Remove(f.Name())
	if err != nil {
		rec.Outcome = "cut"
		save()
		return
	}
	rec.Length, rec.SHA256, rec.Status, rec.Outcome = n, hex.EncodeToString(h.Sum(nil)), 200, "stored"
	save()
	w.WriteHeader(http.StatusOK)
}

func newCA() (*x509.Certificate, *ecdsa.PrivateKey) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		log.Fatal(err)
	}
	tmpl := &x509.Certificate{
		SerialNumber:          big.NewInt(1),
		Subject:               pkix.Name{CommonName: "regsvc test CA"},
		NotBefore:             time.Now().Add(-time.Hour),
		NotAfter:              time.Now().Add(24 * time.Hour),
		IsCA:                  true,
		BasicConstraintsValid: true,
		KeyUsage:              x509.KeyUsageCertSign | x509.KeyUsageDigitalSignature,
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	if err != nil {
		log.Fatal(err)
	}
	crt, _ := x509.ParseCertificate(der)
	return crt, key
}

func leaf(ca *x509.Certificate, caKey *ecdsa.PrivateKey, names []string, serial int64) tls.Certificate {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		log.Fatal(err)
	}
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(serial),
		Subject:      pkix.Name{CommonName: names[0]},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(24 * time.Hour),
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
	}
	for _, n := range names {
		if ip := net.ParseIP(n); ip != nil {
			tmpl.IPAddresses = append(tmpl.IPAddresses, ip)
		} else {
			tmpl.DNSNames = append(tmpl.DNSNames, n)
		}
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, ca, &key.PublicKey, caKey)
	if err != nil {
		log.Fatal(err)
	}
	return tls.Certificate{Certificate: [][]byte{der, ca.Raw}, PrivateKey: key}
}

func (s *service) match(listener int, path, from string) *rule {
	s.mu.Lock()
	defer s.mu.Unlock()
	for i := len(s.rules) - 1; i >= 0; i-- {
		r := s.rules[i]
		if (r.Path == "" || r.Path == path) && (r.Listener < 0 || r.Listener == listener) &&
			(r.From == "" || r.From == from) {
			return &r
		}
	}
	return nil
}

func (s *service) handler(listener int) http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, req *http.Request) {
		if req.Method == http.MethodPut && strings.HasPrefix(req.URL.Path, "/sink/") {
			s.sink(w, req)
			return
		}
		body, _ := io.ReadAll(io.LimitReader(req.Body, 1<<20))
		from, _, _ := net.SplitHostPort(req.RemoteAddr)
		sni := ""
		if req.TLS != nil {
			sni = req.TLS.ServerName
		}
		path := req.URL.Path
		if req.URL.RawQuery != "" {
			path += "?" + req.URL.RawQuery
		}
		s.mu.Lock()
		s.requests = append(s.requests, request{listener, path, req.Host, sni, string(body), from, req.Method, len(body), headerMap(req.Header)})
		s.mu.Unlock()
		r := s.match(listener, req.URL.Path, from)
		if r == nil {
			w.WriteHeader(http.StatusNotFound)
			return
		}
		if r.DelayMs > 0 {
			time.Sleep(time.Duration(r.DelayMs) * time.Millisecond)
		}
		if r.Raw != "" {
			hj, ok := w.(http.Hijacker)
			if !ok {
				return
			}
			conn, buf, err := hj.Hijack()
			if err != nil {
				return
			}
			buf.WriteString(r.Raw)
			buf.Flush()
			conn.Close()
			return
		}
		for k, v := range r.Headers {
			w.Header().Set(k, v)
		}
		status := r.Status
		if status == 0 {
			status = http.StatusOK
		}
		payload := []byte(r.Body)
		if r.BodyB64 != "" {
			payload, _ = base64.StdEncoding.DecodeString(r.BodyB64)
		}
		if r.Repeat > 1 {
			payload = bytes.Repeat(payload, r.Repeat)
		}
		w.WriteHeader(status)
		if r.TrickleMs > 0 {
			fl, _ := w.(http.Flusher)
			for i := range payload {
				if _, err := w.Write(payload[i : i+1]); err != nil {
					return
				}
				if fl != nil {
					fl.Flush()
				}
				time.Sleep(time.Duration(r.TrickleMs) * time.Millisecond)
			}
			return
		}
		w.Write(payload)
	})
}

func (s *service) serveResponder(r *responder) {
	buf := make([]byte, 2048)
	for {
		n, addr, err := r.conn.ReadFromUDP(buf)
		if err != nil {
			return
		}
		data := buf[:n]
		s.mu.Lock()
		i := r.seen
		r.seen++
		r.from[addr.IP.String()]++
		drop := r.silent || (r.lossPct > 0 && (i+1)*r.lossPct/100 > i*r.lossPct/100)
		s.mu.Unlock()
		if drop {
			continue
		}
		var ping struct {
			Content   string      `json:"Content"`
			Timestamp json.Number `json:"Timestamp"`
		}
		start := strings.IndexByte(string(data), '{')
		if start < 0 || json.Unmarshal(data[start:], &ping) != nil || ping.Content != "ping" {
			continue
		}
		ts := string(ping.Timestamp)
		if r.mode == "bad_ts" {
			v, _ := ping.Timestamp.Int64()
			ts = fmt.Sprint(v + 1000000000) // never one that was sent
		}
		pong := []byte(fmt.Sprintf("pong {\"content\":\"pong\",\"timestamp\":%s}", ts))
		go func(to *net.UDPAddr) {
			if r.delay > 0 {
				time.Sleep(r.delay)
			}
			if r.mode == "other_source" {
				r.other.WriteToUDP(pong, to)
			} else {
				r.conn.WriteToUDP(pong, to)
			}
		}(addr)
	}
}

// A DNS A answer for a known name, NXDOMAIN for others.
func (s *service) serveDNS(conn *net.UDPConn) {
	buf := make([]byte, 512)
	for {
		n, addr, err := conn.ReadFromUDP(buf)
		if err != nil {
			return
		}
		q := buf[:n]
		if n < 17 {
			continue
		}
		var labels []string
		off := 12
		for off < n && q[off] != 0 {
			l := int(q[off])
			if off+1+l > n {
				break
			}
			labels = append(labels, string(q[off+1:off+1+l]))
			off += 1 + l
		}
		off++
		if off+4 > n {
			continue
		}
		name := strings.ToLower(strings.Join(labels, "."))
		s.mu.Lock()
		ip := s.dnsRecords[name]
		s.dnsQueries = append(s.dnsQueries, dnsQuery{name, addr.IP.String()})
		s.mu.Unlock()
		resp := append([]byte{}, q[:off+4]...)
		resp[2] = 0x81 | (q[2] & 0x01)
		resp[3] = 0x80
		resp[6], resp[7], resp[8], resp[9], resp[10], resp[11] = 0, 0, 0, 0, 0, 0
		if a := net.ParseIP(ip).To4(); a != nil {
			resp[7] = 1
			resp = append(resp, 0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4)
			resp = append(resp, a...)
		} else {
			resp[3] |= 3
		}
		conn.WriteToUDP(resp, addr)
	}
}

type control struct {
	Op string `json:"op"`
	rule
	Addr      string `json:"addr"`
	Name      string `json:"name"`
	IP        string `json:"ip"`
	LossPct   int    `json:"loss_pct"`
	Silent    bool   `json:"silent"`
	Mode      string `json:"mode"`
	FailMode  string `json:"fail_mode"`
	FailCount int    `json:"fail_count"`
}

func (s *service) handleControl(line []byte) interface{} {
	var c control
	c.Listener = -1
	if err := json.Unmarshal(line, &c); err != nil {
		return map[string]interface{}{"error": err.Error()}
	}
	switch c.Op {
	case "rule": // add a reply rule; later rules win
		s.mu.Lock()
		s.rules = append(s.rules, c.rule)
		s.mu.Unlock()
		return map[string]interface{}{"ok": true}
	case "clear": // forget rules, requests and DNS queries
		s.mu.Lock()
		s.rules, s.requests, s.dnsQueries, s.uploads = nil, nil, nil, nil
		s.failMode, s.failCount = "", 0
		s.mu.Unlock()
		return map[string]interface{}{"ok": true}
	case "sink": // the first fail_count uploads end as fail_mode
		s.mu.Lock()
		s.failMode, s.failCount = c.FailMode, c.FailCount
		s.mu.Unlock()
		return map[string]interface{}{"ok": true}
	case "uploads":
		s.mu.Lock()
		defer s.mu.Unlock()
		return map[string]interface{}{"uploads": append([]upload{}, s.uploads...)}
	case "requests":
		s.mu.Lock()
		defer s.mu.Unlock()
		return map[string]interface{}{"requests": append([]request{}, s.requests...)}
	case "responder": // a UDP ping responder at addr
		ua, err := net.ResolveUDPAddr("udp4", c.Addr)
		if err != nil {
			return map[string]interface{}{"error": err.Error()}
		}
		conn, err := net.ListenUDP("udp4", ua)
		if err != nil {
			return map[string]interface{}{"error": err.Error()}
		}
		other, err := net.ListenUDP("udp4", &net.UDPAddr{IP: ua.IP})
		if err != nil {
			conn.Close()
			return map[string]interface{}{"error": err.Error()}
		}
		r := &responder{conn: conn, other: other, delay: time.Duration(c.DelayMs) * time.Millisecond,
			lossPct: c.LossPct, silent: c.Silent, mode: c.Mode, from: map[string]int{}}
		s.mu.Lock()
		s.responders = append(s.responders, r)
		s.mu.Unlock()
		go s.serveResponder(r)
		return map[string]interface{}{"addr": conn.LocalAddr().String()}
	case "pings": // pings each responder received, by source address
		s.mu.Lock()
		defer s.mu.Unlock()
		out := []map[string]interface{}{}
		for _, r := range s.responders {
			from := map[string]int{}
			for k, v := range r.from {
				from[k] = v
			}
			out = append(out, map[string]interface{}{"addr": r.conn.LocalAddr().String(), "count": r.seen, "from": from})
		}
		return map[string]interface{}{"pings": out}
	case "dns": // an A record
		s.mu.Lock()
		s.dnsRecords[strings.ToLower(c.Name)] = c.IP
		s.mu.Unlock()
		return map[string]interface{}{"ok": true}
	case "dnsqueries":
		s.mu.Lock()
		defer s.mu.Unlock()
		return map[string]interface{}{"queries": append([]dnsQuery{}, s.dnsQueries...)}
	}
	return map[string]interface{}{"error": "unknown op " + c.Op}
}

func (s *service) serveControl(l net.Listener) {
	for {
		conn, err := l.Accept()
		if err != nil {
			return
		}
		go func(conn net.Conn) {
			defer conn.Close()
			sc := bufio.NewScanner(conn)
			sc.Buffer(make([]byte, 1<<20), 1<<20)
			for sc.Scan() {
				out, _ := json.Marshal(s.handleControl(sc.Bytes()))
				conn.Write(append(out, '\n'))
			}
		}(conn)
	}
}

func main() {
	var listeners multiFlag
	ctl := flag.String("ctl", "", "UNIX control socket")
	caPath := flag.String("ca", "", "where to write the CA certificate (PEM)")
	dnsAddr := flag.String("dns", "", "UDP address of the DNS responder")
	flag.Var(&listeners, "https", "ADDR=NAME[,NAME...] of one HTTPS listener")
	flag.Parse()
	log.SetPrefix("regsvc: ")
	if *ctl == "" || *caPath == "" || len(listeners) == 0 {
		log.Fatal("need -ctl, -ca and at least one -https")
	}
	ca, caKey := newCA()
	pemBytes := pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: ca.Raw})
	if err := os.WriteFile(*caPath, pemBytes, 0o644); err != nil {
		log.Fatal(err)
	}
	sinkDir, err := os.MkdirTemp("", "regsvc-sink")
	if err != nil {
		log.Fatal(err)
	}
	defer os.RemoveAll(sinkDir)
	s := &service{dnsRecords: map[string]string{}, sinkDir: sinkDir}
	ready := map[string]interface{}{}
	var bound []string
	for i, spec := range listeners {
		addr, names, ok := strings.Cut(spec, "=")
		if !ok {
			log.Fatalf("bad -https %q", spec)
		}
		cert := leaf(ca, caKey, strings.Split(names, ","), int64(i+2))
		l, err := net.Listen("tcp4", addr)
		if err != nil {
			log.Fatal(err)
		}
		srv := &http.Server{
			Handler:      s.handler(i),
			TLSConfig:    &tls.Config{Certificates: []tls.Certificate{cert}},
			TLSNextProto: map[string]func(*http.Server, *tls.Conn, http.Handler){},
			ErrorLog:     log.New(io.Discard, "", 0),
		}
		go srv.ServeTLS(l, "", "")
		bound = append(bound, l.Addr().String())
	}
	ready["https"] = bound
	if *dnsAddr != "" {
		ua, err := net.ResolveUDPAddr("udp4", *dnsAddr)
		if err != nil {
			log.Fatal(err)
		}
		conn, err := net.ListenUDP("udp4", ua)
		if err != nil {
			log.Fatal(err)
		}
		go s.serveDNS(conn)
		ready["dns"] = conn.LocalAddr().String()
	}
	os.Remove(*ctl)
	cl, err := net.Listen("unix", *ctl)
	if err != nil {
		log.Fatal(err)
	}
	go s.serveControl(cl)
	out, _ := json.Marshal(ready)
	fmt.Println(string(out))
	// Ends with its parent: stdin closes when the test goes away.
	io.Copy(io.Discard, os.Stdin)
	os.Remove(*ctl)
}
