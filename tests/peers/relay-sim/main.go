// Command relay-sim is the relay service as our tests and the demo need it: the QUIC
// market-data and tunnel endpoints and the WebSocket market-data and LULD endpoints,
// driven by a scenario file, a synthetic market (demo) or a flood of depth envelopes.
// It also holds reference clients written with quic-go and gorilla/websocket.
// See README.md for flags, the scenario format and the recorded events.
package main

import (
	"bufio"
	"crypto/tls"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"os/signal"
	"sync"
	"syscall"
	"time"
)

const (
	relayALPN  = "quillmere-l2"
	tunnelALPN = "quillmere-tunnel"
)

type config struct {
	certFile, keyFile string
	apiKey            *string // nil: any key is accepted
	quicAddr          string
	wssAddr, wsAddr   string
	tunnelBackend     string
	scenarioFile      string
	recordFile        string
	mode              string
	floodCount        int
	floodFraming      string
	floodRate         int
	exitOnStdinEOF    bool
}

func main() {
	args := os.Args[1:]
	if len(args) > 0 {
		switch args[0] {
		case "quic-client":
			os.Exit(runQUICClient(args[1:]))
		case "ws-client":
			os.Exit(runWSClient(args[1:]))
		case "serve":
			args = args[1:]
		}
	}
	os.Exit(serveMain(args))
}

func serveMain(args []string) int {
	fs := flag.NewFlagSet("relay-sim serve", flag.ContinueOnError)
	cfg := &config{}
	fs.StringVar(&cfg.certFile, "cert", "", "server certificate chain (PEM)")
	fs.StringVar(&cfg.keyFile, "key", "", "server private key (PEM)")
	apiKey := fs.String("api-key", "", "API key every endpoint expects; when not given, any key is accepted")
	fs.StringVar(&cfg.quicAddr, "quic", "", "QUIC listen address (market data and tunnel, by ALPN), e.g. 127.0.0.1:0")
	fs.StringVar(&cfg.wssAddr, "wss", "", "WebSocket over TLS listen address")
	fs.StringVar(&cfg.wsAddr, "ws", "", "plain WebSocket listen address")
	fs.StringVar(&cfg.tunnelBackend, "tunnel-backend", "", "TCP address the tunnel joins carried connections to")
	fs.StringVar(&cfg.scenarioFile, "scenario", "", "scenario file (JSON)")
	fs.StringVar(&cfg.recordFile, "record", "", "file for the recorded events (default: standard error)")
	fs.StringVar(&cfg.mode, "mode", "scenario", "scenario, demo or flood")
	fs.IntVar(&cfg.floodCount, "flood-count", 1000000, "flood mode: depth envelopes to send per subscription")
	fs.StringVar(&cfg.floodFraming, "flood-framing", "datagram", "flood mode over QUIC: datagram or stream")
	fs.IntVar(&cfg.floodRate, "flood-rate", 0, "flood mode: envelopes per second, 0 for flat out")
	fs.BoolVar(&cfg.exitOnStdinEOF, "exit-on-stdin-eof", false, "exit when standard input ends (the test that started us is gone)")
	if err := fs.Parse(args); err != nil {
		return 2
	}
	fs.Visit(func(f *flag.Flag) {
		if f.Name == "api-key" {
			cfg.apiKey = apiKey
		}
	})
	switch cfg.mode {
	case "scenario", "demo", "flood":
	default:
		fmt.Fprintf(os.Stderr, "relay-sim: unknown mode %q\n", cfg.mode)
		return 2
	}
	if cfg.floodFraming != "datagram" && cfg.floodFraming != "stream" {
		fmt.Fprintf(os.Stderr, "relay-sim: unknown flood framing %q\n", cfg.floodFraming)
		return 2
	}

	if cfg.floodRate < 0 {
		fmt.Fprintf(os.Stderr, "relay-sim: negative flood rate %d\n", cfg.floodRate)
		return 2
	}

	srv, err := newServer(cfg)
	if err != nil {
		fmt.Fprintf(os.Stderr, "relay-sim: %v\n", err)
		return 1
	}
	addrs, err := srv.listen()
	if err != nil {
		fmt.Fprintf(os.Stderr, "relay-sim: %v\n", err)
		return 1
	}
	// The listening lines and "ready" are the only output on standard output, so a
	// caller can read them and then leave the pipe alone.
	out := bufio.NewWriter(os.Stdout)
	for _, a := range addrs {
		fmt.Fprintf(out, "listening %s %s\n", a.name, a.addr)
	}
	fmt.Fprintln(out, "ready")
	_ = out.Flush()

	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGINT, syscall.SIGTERM)
	if cfg.exitOnStdinEOF {
		go func() {
			_, _ = io.Copy(io.Discard, os.Stdin)
			stop <- syscall.SIGTERM
		}()
	}
	<-stop
	srv.shutdown(100 * time.Millisecond) // time for the close packets to leave
	return 0
}

type server struct {
	cfg      *config
	sc       *Scenario
	rec      *recorder
	tlsConf  *tls.Config
	nextConn int64
	counts   map[string]int
	filter   *silencer
	closers  []io.Closer
	mu       sync.Mutex
}

type listenAddr struct{ name, addr string }

func newServer(cfg *config) (*server, error) {
	sc, err := loadScenario(cfg.scenarioFile)
	if err != nil {
		return nil, err
	}
	rec, err := newRecorder(cfg.recordFile)
	if err != nil {
		return nil, err
	}
	if sc.APIKey != nil {
		cfg.apiKey = sc.APIKey
	}
	if cfg.certFile == "" || cfg.keyFile == "" {
		return nil, fmt.Errorf("-cert and -key are required")
	}
	cert, err := tls.LoadX509KeyPair(cfg.certFile, cfg.keyFile)
	if err != nil {
		return nil, err
	}
	return &server{
		cfg: cfg, sc: sc, rec: rec,
		tlsConf: &tls.Config{Certificates: []tls.Certificate{cert}, MinVersion: tls.VersionTLS13},
		counts:  map[string]int{},
	}, nil
}

// newConn numbers a connection (one count over all endpoints) and picks its script.
func (s *server) newConn(endpoint string, list []ConnScript) (int64, ConnScript) {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.nextConn++
	n := s.counts[endpoint]
	s.counts[endpoint] = n + 1
	return s.nextConn, script(list, n)
}

func (s *server) keyAccepted(key string) bool {
	return s.cfg.apiKey == nil || *s.cfg.apiKey == key
}

func (s *server) listen() ([]listenAddr, error) {
	var addrs []listenAddr
	if s.cfg.quicAddr != "" {
		a, err := s.listenQUIC(s.cfg.quicAddr)
		if err != nil {
			return nil, err
		}
		addrs = append(addrs, listenAddr{"quic", a})
	}
	for _, l := range []struct {
		name, addr string
		tls        bool
	}{{"wss", s.cfg.wssAddr, true}, {"ws", s.cfg.wsAddr, false}} {
		if l.addr == "" {
			continue
		}
		a, err := s.listenWS(l.addr, l.tls)
		if err != nil {
			return nil, err
		}
		addrs = append(addrs, listenAddr{l.name, a})
	}
	if len(addrs) == 0 {
		return nil, fmt.Errorf("no endpoint: give -quic, -wss or -ws")
	}
	return addrs, nil
}

func (s *server) shutdown(grace time.Duration) {
	for _, c := range s.closers {
		_ = c.Close()
	}
	time.Sleep(grace)
}

// listenUDP binds the QUIC socket, behind the packet filter when a script needs it.
func (s *server) listenUDP(addr string) (net.PacketConn, error) {
	udpAddr, err := net.ResolveUDPAddr("udp", addr)
	if err != nil {
		return nil, err
	}
	conn, err := net.ListenUDP("udp", udpAddr)
	if err != nil {
		return nil, err
	}
	if !s.sc.silenceNeeded() {
		return conn, nil
	}
	s.filter = newSilencer(conn, s.sc.QUICSilent)
	return s.filter, nil
}
