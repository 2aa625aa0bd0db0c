// node_control serves the control stream the access node relays: Go's
// net/rpc over gob with one service, Control. It prints "listening ADDR" on
// its first line of output once it accepts connections.
//
//	node_control -listen 127.0.0.1:0 -tokens FILE -names FILE [-parent PID]
//
// With -parent it ends when that process does, however it ends (SIGKILL
// too): the node that started it.
//
// The tokens file holds one accepted token per line; the names file one
// "name address" pair per line (IPv4). Blank lines and lines starting with
// '#' are skipped in both.
package main

import (
	"bufio"
	"errors"
	"flag"
	"fmt"
	"log"
	"net"
	"net/rpc"
	"os"
	"runtime"
	"strings"
	"sync"
	"syscall"
)

// Argument and reply records of the requests the client writes.
type AuthArgs struct {
	Token string
	T2Acc bool
}

type AuthReply struct {
	Accepted bool
}

type HeartbeatArgs struct{}

type HeartbeatReply struct{}

type LookupArgs struct {
	Host string
}

type LookupReply struct {
	IPs []net.IP
}

type Control struct {
	mu     sync.Mutex
	tokens map[string]bool
	names  map[string]net.IP
}

func (c *Control) Auth(args *AuthArgs, reply *AuthReply) error {
	c.mu.Lock()
	ok := args.Token != "" && c.tokens[args.Token]
	c.mu.Unlock()
	if !ok {
		return errors.New("token refused")
	}
	reply.Accepted = true
	return nil
}

func (c *Control) Heartbeat(args *HeartbeatArgs, reply *HeartbeatReply) error {
	return nil
}

// LookupIP answers from the name table only; an unknown name gets an empty
// list.
func (c *Control) LookupIP(args *LookupArgs, reply *LookupReply) error {
	c.mu.Lock()
	ip, ok := c.names[strings.ToLower(args.Host)]
	c.mu.Unlock()
	if ok {
		reply.IPs = []net.IP{ip}
	}
	return nil
}

func readLines(path string) ([]string, error) {
	if path == "" {
		return nil, nil
	}
	f, err := os.Open(path)
	if err != nil {
		return nil, err
	}
	defer f.Close()
	var out []string
	s := bufio.NewScanner(f)
	for s.Scan() {
		line := strings.TrimSpace(s.Text())
		if line == "" || strings.HasPrefix(line, "#") {
			continue
		}
		out = append(out, line)
	}
	return out, s.Err()
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "address to listen on")
	tokens := flag.String("tokens", "", "file of accepted tokens, one per line")
	names := flag.String("names", "", "file of \"name address\" lines")
	parent := flag.Int("parent", 0, "end with this process (the one that started this one)")
	flag.Parse()
	if *parent > 0 {
		endWithParent(*parent)
	}

	c := &Control{tokens: map[string]bool{}, names: map[string]net.IP{}}
	lines, err := readLines(*tokens)
	if err != nil {
		log.Fatalf("tokens: %v", err)
	}
	for _, t := range lines {
		c.tokens[t] = true
	}
	lines, err = readLines(*names)
	if err != nil {
		log.Fatalf("names: %v", err)
	}
	for _, l := range lines {
		f := strings.Fields(l)
		if len(f) != 2 {
			log.Fatalf("names: bad line %q", l)
		}
		ip := net.ParseIP(f[1]).To4()
		if ip == nil {
			log.Fatalf("names: not an IPv4 address: %q", f[1])
		}
		c.names[strings.ToLower(f[0])] = ip
	}

	srv := rpc.NewServer()
	if err := srv.Register(c); err != nil {
		log.Fatal(err)
	}
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	fmt.Printf("listening %s\n", ln.Addr())
	os.Stdout.Sync()
	srv.Accept(ln)
}

// endWithParent has the kernel kill this process when its parent ends. The
// setting belongs to the thread that makes it, so that thread is kept for
// the main goroutine, which lives as long as the process; a parent already
// gone is noticed at once.
func endWithParent(pid int) {
	runtime.LockOSThread()
	if _, _, e := syscall.RawSyscall(syscall.SYS_PRCTL, syscall.PR_SET_PDEATHSIG, uintptr(syscall.SIGKILL), 0); e != 0 {
		log.Fatalf("prctl(PR_SET_PDEATHSIG): %v", e)
	}
	if os.Getppid() != pid {
		log.Fatalf("parent %d is gone", pid)
	}
}
