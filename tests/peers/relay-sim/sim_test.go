package main

import (
	"bufio"
	"bytes"
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"encoding/json"
	"errors"
	"io"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"testing"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/vmihailenco/msgpack/v5"
)

// testCADir is the folder of certificates the build made (RELAY_SIM_CA_DIR), or one
// made here with the same script when the test runs on its own.
func testCADir(t *testing.T) string {
	if dir := os.Getenv("RELAY_SIM_CA_DIR"); dir != "" {
		return dir
	}
	dir := filepath.Join(os.TempDir(), "relay-sim-test-ca")
	if out, err := exec.Command("./make-test-ca.sh", dir).CombinedOutput(); err != nil {
		t.Fatalf("make-test-ca.sh: %v\n%s", err, out)
	}
	return dir
}

type simUnderTest struct {
	t      *testing.T
	srv    *server
	addrs  map[string]string
	record string
	caDir  string
}

// startSim runs the simulator in this process with a scenario, on loopback ports.
func startSim(t *testing.T, scenario string, mutate func(*config)) *simUnderTest {
	t.Helper()
	dir := t.TempDir()
	caDir := testCADir(t)
	scenarioFile := filepath.Join(dir, "scenario.json")
	if err := os.WriteFile(scenarioFile, []byte(scenario), 0o644); err != nil {
		t.Fatal(err)
	}
	cfg := &config{
		certFile: filepath.Join(caDir, "server.pem"), keyFile: filepath.Join(caDir, "server.key"),
		quicAddr: "127.0.0.1:0", scenarioFile: scenarioFile, recordFile: filepath.Join(dir, "record.jsonl"),
		mode: "scenario", floodFraming: "datagram",
	}
	if mutate != nil {
		mutate(cfg)
	}
	srv, err := newServer(cfg)
	if err != nil {
		t.Fatal(err)
	}
	list, err := srv.listen()
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { srv.shutdown(0) })
	addrs := map[string]string{}
	for _, a := range list {
		addrs[a.name] = a.addr
	}
	return &simUnderTest{t: t, srv: srv, addrs: addrs, record: cfg.recordFile, caDir: caDir}
}

func (s *simUnderTest) events() []map[string]interface{} {
	raw, _ := os.ReadFile(s.record)
	var out []map[string]interface{}
	for _, line := range strings.Split(string(raw), "\n") {
		var ev map[string]interface{}
		if json.Unmarshal([]byte(line), &ev) == nil {
			out = append(out, ev)
		}
	}
	return out
}

// waitEvent waits for a recorded event of that kind whose members include want.
func (s *simUnderTest) waitEvent(event string, want map[string]interface{}) map[string]interface{} {
	s.t.Helper()
	deadline := time.Now().Add(5 * time.Second)
	for time.Now().Before(deadline) {
		for _, ev := range s.events() {
			if ev["event"] != event {
				continue
			}
			match := true
			for k, v := range want {
				if ev[k] != v {
					match = false
				}
			}
			if match {
				return ev
			}
		}
		time.Sleep(20 * time.Millisecond)
	}
	s.t.Fatalf("no %q event with %v; got %v", event, want, s.events())
	return nil
}

func (s *simUnderTest) clientTLS(alpn string) *tls.Config {
	pem, err := os.ReadFile(filepath.Join(s.caDir, "ca.pem"))
	if err != nil {
		s.t.Fatal(err)
	}
	pool := x509.NewCertPool()
	pool.AppendCertsFromPEM(pem)
	return &tls.Config{RootCAs: pool, ServerName: "localhost", NextProtos: []string{alpn}, MinVersion: tls.VersionTLS13}
}

func (s *simUnderTest) dial(alpn string, qc *quic.Config) quic.Connection {
	s.t.Helper()
	if qc == nil {
		qc = &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 5 * time.Second}
	}
	ctx, cancel := context.WithTimeout(context.Background(), 5*time.Second)
	defer cancel()
	conn, err := quic.DialAddrContext(ctx, s.addrs["quic"], s.clientTLS(alpn), qc)
	if err != nil {
		s.t.Fatal(err)
	}
	s.t.Cleanup(func() { _ = conn.CloseWithError(0, "") })
	return conn
}

// authenticate opens the control stream, writes the auth line and returns the reply.
func authenticate(t *testing.T, conn quic.Connection, key string) (quic.Stream, *bufio.Reader, string) {
	t.Helper()
	str, err := conn.OpenStreamSync(context.Background())
	if err != nil {
		t.Fatal(err)
	}
	line, _ := json.Marshal(map[string]string{"action": "auth", "api_key": key})
	if _, err := str.Write(append(line, '\n')); err != nil {
		t.Fatal(err)
	}
	r := bufio.NewReader(str)
	_ = str.SetReadDeadline(time.Now().Add(2 * time.Second))
	reply, _ := r.ReadString('\n')
	return str, r, reply
}

func decodeMap(t *testing.T, payload []byte) map[string]interface{} {
	t.Helper()
	var m map[string]interface{}
	dec := msgpack.NewDecoder(bytes.NewReader(payload))
	dec.UseLooseInterfaceDecoding(true) // integers as int64 or uint64, so float 64 stands out
	if err := dec.Decode(&m); err != nil {
		t.Fatalf("decode %x: %v", payload, err)
	}
	return m
}

// isInt tells whether a loosely decoded value is a MessagePack integer equal to want.
func isInt(v interface{}, want int64) bool {
	switch n := v.(type) {
	case int64:
		return n == want
	case uint64:
		return want >= 0 && n == uint64(want)
	}
	return false
}

func readUni(t *testing.T, conn quic.Connection) []byte {
	t.Helper()
	ctx, cancel := context.WithTimeout(context.Background(), 3*time.Second)
	defer cancel()
	str, err := conn.AcceptUniStream(ctx)
	if err != nil {
		t.Fatal(err)
	}
	_ = str.SetReadDeadline(time.Now().Add(3 * time.Second))
	data, err := io.ReadAll(str)
	if err != nil {
		t.Fatalf("stream %d: %v", str.StreamID(), err)
	}
	return data
}

func TestMarketDataSendsTheScriptAfterSubscribe(t *testing.T) {
	sim := startSim(t, `{"api_key": "k1", "quic": [{"steps": [
		{"datagram": {"type": "depth", "symbol": "ABAT", "position": 0, "operation": 1, "side": "ask", "price": 3, "size": 300, "exchange": "ARCA"}},
		{"repeat": 2, "steps": [{"datagram_hex": "c1"}]},
		{"stream": {"seq": 40, "type": "snapshot", "symbol": "ABAT", "bids": [[0, "bid", 3, 500]], "asks": []}},
		{"stream_hex": "00 00 00 02 ab cd"},
		{"length_only": 1000},
		{"wait_line": "subscribe_luld"},
		{"datagram": {"type": "luld", "symbol": "ABAT", "limit_up": 4, "limit_down": 3}},
		{"wait_line": "received"},
		{"close": {"code": 7, "reason": "bye"}}
	]}]}`, nil)
	conn := sim.dial(relayALPN, nil)
	str, _, reply := authenticate(t, conn, "k1")
	if !strings.Contains(reply, `"ok"`) {
		t.Fatalf("reply %q lacks the ok marker", reply)
	}
	if _, err := str.Write([]byte(`{"action":"subscribe","symbol":"ABAT"}` + "\n")); err != nil {
		t.Fatal(err)
	}

	ctx, cancel := context.WithTimeout(context.Background(), 3*time.Second)
	defer cancel()
	var datagrams [][]byte
	for len(datagrams) < 3 {
		d, err := conn.ReceiveMessage()
		if err != nil || ctx.Err() != nil {
			t.Fatalf("datagram %d: %v", len(datagrams), err)
		}
		datagrams = append(datagrams, d)
	}
	depth := decodeMap(t, datagrams[0])
	if !isInt(depth["seq"], 1) || depth["price"] != float64(3) || !isInt(depth["size"], 300) || depth["side"] != "ask" {
		t.Errorf("depth envelope %#v", depth)
	}
	if string(datagrams[1]) != "\xc1" || string(datagrams[2]) != "\xc1" {
		t.Errorf("raw datagrams %x %x", datagrams[1], datagrams[2])
	}

	snap := readUni(t, conn)
	if n := binary.BigEndian.Uint32(snap); int(n) != len(snap)-4 {
		t.Fatalf("length prefix %d for %d bytes", n, len(snap)-4)
	}
	m := decodeMap(t, snap[4:])
	bid := m["bids"].([]interface{})[0].([]interface{})
	if !isInt(m["seq"], 40) || bid[2] != float64(3) || !isInt(bid[3], 500) {
		t.Errorf("snapshot %#v", m)
	}
	if raw := readUni(t, conn); string(raw) != "\x00\x00\x00\x02\xab\xcd" {
		t.Errorf("raw stream %x", raw)
	}
	if raw := readUni(t, conn); string(raw) != "\x00\x00\x03\xe8" {
		t.Errorf("length-only stream %x", raw)
	}

	if _, err := str.Write([]byte(`{"action":"subscribe_luld","symbol":"ABAT"}` + "\n")); err != nil {
		t.Fatal(err)
	}
	d, err := conn.ReceiveMessage()
	if err != nil {
		t.Fatal(err)
	}
	if luld := decodeMap(t, d); !isInt(luld["seq"], 41) || luld["limit_up"] != float64(4) {
		t.Errorf("luld envelope after an explicit seq %#v", luld)
	}
	// quic-go may drop a queued datagram once the connection closes, so the close waits.
	_, _ = str.Write([]byte(`{"received":true}` + "\n"))
	<-conn.Context().Done()
	_, err = conn.AcceptStream(context.Background())
	var appErr *quic.ApplicationError
	if !errors.As(err, &appErr) || appErr.ErrorCode != 7 || appErr.ErrorMessage != "bye" {
		t.Errorf("close %v, want code 7 and reason bye", err)
	}
	sim.waitEvent("line", map[string]interface{}{"text": `{"action":"auth","api_key":"k1"}`})
	sim.waitEvent("auth", map[string]interface{}{"accepted": true})
	sim.waitEvent("line", map[string]interface{}{"text": `{"action":"subscribe_luld","symbol":"ABAT"}`})
}

func TestAuthReplies(t *testing.T) {
	cases := []struct {
		name, scenario, key string
		want                string // the reply line; "" for none
	}{
		{"right key", `{"api_key": "k1"}`, "k1", `{"type":"auth","status":"ok"}` + "\n"},
		{"wrong key", `{"api_key": "k1"}`, "k2", `{"type":"auth","status":"error","message":"invalid api key"}` + "\n"},
		{"any key when none is configured", `{}`, "", `{"type":"auth","status":"ok"}` + "\n"},
		{"scripted reply", `{"quic": [{"auth_reply": "{\"status\":ok}"}]}`, "k1", `{"status":ok}` + "\n"},
		{"raw reply", `{"quic": [{"auth_reply_hex": "6f6b"}]}`, "", "ok"},
		{"no reply", `{"quic": [{"auth_silent": true}]}`, "", ""},
	}
	for _, tc := range cases {
		t.Run(tc.name, func(t *testing.T) {
			sim := startSim(t, tc.scenario, nil)
			conn := sim.dial(relayALPN, nil)
			_, _, reply := authenticate(t, conn, tc.key)
			if reply != tc.want {
				t.Errorf("reply %q, want %q", reply, tc.want)
			}
			_ = conn.CloseWithError(0, "shutdown")
			sim.waitEvent("closed", map[string]interface{}{"remote": true, "code": float64(0), "reason": "shutdown"})
		})
	}
}

func TestLaterConnectionsUseTheLastScript(t *testing.T) {
	sim := startSim(t, `{"quic": [{"auth_reply": "first"}, {"auth_reply": "later"}]}`, nil)
	for _, want := range []string{"first\n", "later\n", "later\n"} {
		conn := sim.dial(relayALPN, nil)
		if _, _, reply := authenticate(t, conn, ""); reply != want {
			t.Errorf("reply %q, want %q", reply, want)
		}
	}
}

func TestStoppedRelayLetsTheClientTimeOut(t *testing.T) {
	t.Run("after subscribe", func(t *testing.T) {
		sim := startSim(t, `{"quic": [{"start": "auth", "steps": [{"silence": true}]}]}`, nil)
		conn := sim.dial(relayALPN, &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 300 * time.Millisecond})
		authenticate(t, conn, "")
		_, err := conn.ReceiveMessage()
		var idle *quic.IdleTimeoutError
		if !errors.As(err, &idle) {
			t.Errorf("got %v, want an idle time-out", err)
		}
	})
	t.Run("handshake", func(t *testing.T) {
		sim := startSim(t, `{"quic_silent": true}`, nil)
		_, err := quic.DialAddr(sim.addrs["quic"], sim.clientTLS(relayALPN),
			&quic.Config{HandshakeIdleTimeout: 300 * time.Millisecond})
		var handshake *quic.HandshakeTimeoutError
		var idle *quic.IdleTimeoutError
		if !errors.As(err, &handshake) && !errors.As(err, &idle) {
			t.Errorf("got %v, want a time-out", err)
		}
	})
}

func TestEnvelopeKeepsOrderAndSchemaTypes(t *testing.T) {
	var seq seqCounter
	got, err := encodeEnvelope([]byte(`{"type":"rt_volume","symbol":"A","vwap":2,"total_volume":1.5,"x":{"k":[1,-1]}}`), &seq)
	if err != nil {
		t.Fatal(err)
	}
	want := "\x86" + "\xa3seq\x01" + "\xa4type\xa9rt_volume" + "\xa6symbol\xa1A" +
		"\xa4vwap\xcb\x40\x00\x00\x00\x00\x00\x00\x00" + "\xactotal_volume\xcb\x3f\xf8\x00\x00\x00\x00\x00\x00" +
		"\xa1x\x81\xa1k\x92\x01\xff"
	if string(got) != want {
		t.Errorf("got  %x\nwant %x", got, want)
	}
	if _, err := encodeEnvelope([]byte(`[1]`), &seq); err == nil {
		t.Error("a JSON array was taken as an envelope")
	}
}

func TestScenarioRejectsActionsTheEndpointLacks(t *testing.T) {
	for _, scenario := range []string{
		`{"quic": [{"steps": [{"text": "Ping"}]}]}`,
		`{"ws": [{"steps": [{"datagram": {}}]}]}`,
		`{"quic": [{"steps": [{"pause_ms": 1, "close": {}}]}]}`,
		`{"quic": [{"steps": [{"datagram_hex": "zz"}]}]}`,
		`{"quic": [{"stepz": []}]}`,
		`{"ws": [{"start": "auth"}]}`,
	} {
		f := filepath.Join(t.TempDir(), "s.json")
		_ = os.WriteFile(f, []byte(scenario), 0o644)
		if _, err := loadScenario(f); err == nil {
			t.Errorf("scenario accepted: %s", scenario)
		}
	}
}

func TestStreamsStoppedByTheClientDoNotEndTheScript(t *testing.T) {
	long := strings.Repeat("x", 50000)
	sim := startSim(t, `{"quic": [{"start": "auth", "steps": [
		{"repeat": 20, "steps": [{"stream": {"type": "depth_status", "symbol": "A", "message": "`+long+`"}}]},
		{"datagram": {"type": "depth_status", "symbol": "A", "message": "after"}}
	]}]}`, nil)
	conn := sim.dial(relayALPN, nil)
	authenticate(t, conn, "")
	for i := 0; i < 20; i++ {
		str, err := conn.AcceptUniStream(context.Background())
		if err != nil {
			t.Fatal(err)
		}
		var length [4]byte
		_, _ = io.ReadFull(str, length[:])
		str.CancelRead(0) // release after the length, long before the FIN
	}
	d, err := conn.ReceiveMessage()
	if err != nil || decodeMap(t, d)["message"] != "after" {
		t.Fatalf("last datagram %v", err)
	}
	sim.waitEvent("steps_done", nil)
}
