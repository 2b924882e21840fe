package main

import (
	"bytes"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"os"
	"strings"
)

// Scenario is the test's script for the simulator: what each endpoint does on its
// first, second, ... connection. The last script of a list serves every later connection.
type Scenario struct {
	// APIKey, when set, is the key every endpoint expects (it overrides -api-key).
	APIKey *string `json:"api_key"`
	// IdleTimeoutMs is the QUIC idle timeout the simulator offers (default 60 s).
	IdleTimeoutMs int `json:"idle_timeout_ms"`
	// QUICSilent makes the QUIC socket drop every packet: handshakes never complete.
	QUICSilent bool `json:"quic_silent"`

	QUIC   []ConnScript `json:"quic"`
	WS     []ConnScript `json:"ws"`
	LULD   []ConnScript `json:"luld"`
	Tunnel []ConnScript `json:"tunnel"`
}

// ConnScript is what one connection of one endpoint does.
type ConnScript struct {
	// Start names the moment the steps begin: "subscribe" (the first subscribe line or
	// text, the default), "auth" (after the auth reply; QUIC endpoints) or "connect".
	Start string `json:"start"`
	Steps []Step `json:"steps"`

	// QUIC endpoints: the reply to the auth line. AuthReply replaces the standard reply
	// line (a newline is added); AuthReplyHex is sent as it stands; AuthSilent sends
	// nothing; AuthFin finishes the control stream after the reply.
	AuthReply    *string `json:"auth_reply"`
	AuthReplyHex *string `json:"auth_reply_hex"`
	AuthSilent   bool    `json:"auth_silent"`
	AuthFin      bool    `json:"auth_fin"`

	// Tunnel: the reply line to a service request (a newline is added) and bytes sent
	// right after it, in the same write.
	ServiceReply  *string `json:"service_reply"`
	AfterReplyHex *string `json:"after_reply_hex"`

	// WebSocket endpoints: refuse the upgrade with this HTTP status.
	RefuseStatus int `json:"refuse_status"`
}

// Step is one action. Exactly one action member is set; fin and timeout_ms qualify it.
type Step struct {
	Datagram    json.RawMessage `json:"datagram"`
	Stream      json.RawMessage `json:"stream"`
	Binary      json.RawMessage `json:"binary"`
	DatagramHex *string         `json:"datagram_hex"`
	StreamHex   *string         `json:"stream_hex"`
	BinaryHex   *string         `json:"binary_hex"`
	LengthOnly  *uint32         `json:"length_only"`
	Text        *string         `json:"text"`
	Luld        json.RawMessage `json:"luld"`
	Ping        *string         `json:"ping"`
	Close       *CloseSpec      `json:"close"`
	Drop        bool            `json:"drop"`
	Silence     bool            `json:"silence"`
	PauseMs     *int            `json:"pause_ms"`
	Repeat      *int            `json:"repeat"`
	WaitLine    *string         `json:"wait_line"`

	Steps     []Step `json:"steps"`
	Fin       *bool  `json:"fin"`
	TimeoutMs int    `json:"timeout_ms"`
}

// CloseSpec is a close with a code and a reason. For a WebSocket close frame, a
// missing code sends a frame without payload.
type CloseSpec struct {
	Code   *uint64 `json:"code"`
	Reason string  `json:"reason"`
}

func (s *Step) action() string {
	var names []string
	add := func(set bool, name string) {
		if set {
			names = append(names, name)
		}
	}
	add(s.Datagram != nil, "datagram")
	add(s.Stream != nil, "stream")
	add(s.Binary != nil, "binary")
	add(s.DatagramHex != nil, "datagram_hex")
	add(s.StreamHex != nil, "stream_hex")
	add(s.BinaryHex != nil, "binary_hex")
	add(s.LengthOnly != nil, "length_only")
	add(s.Text != nil, "text")
	add(s.Luld != nil, "luld")
	add(s.Ping != nil, "ping")
	add(s.Close != nil, "close")
	add(s.Drop, "drop")
	add(s.Silence, "silence")
	add(s.PauseMs != nil, "pause_ms")
	add(s.Repeat != nil, "repeat")
	add(s.WaitLine != nil, "wait_line")
	if len(names) != 1 {
		return "invalid: " + strings.Join(names, ",")
	}
	return names[0]
}

func (s *Step) fin() bool { return s.Fin == nil || *s.Fin }

// Actions each endpoint understands, besides pause_ms, repeat and wait_line.
var endpointActions = map[string]map[string]bool{
	"quic":   set("datagram", "stream", "datagram_hex", "stream_hex", "length_only", "close", "silence"),
	"ws":     set("binary", "binary_hex", "text", "luld", "ping", "close", "drop", "silence"),
	"luld":   set("binary", "binary_hex", "text", "luld", "ping", "close", "drop", "silence"),
	"tunnel": set("close", "silence"),
}

// The moments a connection's steps may start at, per endpoint ("" is the default).
var startPoints = map[string]map[string]bool{
	"quic":   {"": true, "subscribe": true, "auth": true, "connect": true},
	"tunnel": {"": true, "auth": true, "connect": true},
	"ws":     {"": true, "subscribe": true, "connect": true},
	"luld":   {"": true, "subscribe": true, "connect": true},
}

func set(names ...string) map[string]bool {
	m := map[string]bool{"pause_ms": true, "repeat": true, "wait_line": true}
	for _, n := range names {
		m[n] = true
	}
	return m
}

func loadScenario(path string) (*Scenario, error) {
	sc := &Scenario{}
	if path == "" {
		return sc, nil
	}
	raw, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	dec := json.NewDecoder(bytes.NewReader(raw))
	dec.DisallowUnknownFields()
	if err := dec.Decode(sc); err != nil {
		return nil, fmt.Errorf("scenario %s: %w", path, err)
	}
	for ep, scripts := range map[string][]ConnScript{"quic": sc.QUIC, "ws": sc.WS, "luld": sc.LULD, "tunnel": sc.Tunnel} {
		for i := range scripts {
			if !startPoints[ep][scripts[i].Start] {
				return nil, fmt.Errorf("scenario %s: %s connection %d: start %q not available here", path, ep, i+1, scripts[i].Start)
			}
			if err := checkSteps(ep, scripts[i].Steps); err != nil {
				return nil, fmt.Errorf("scenario %s: %s connection %d: %w", path, ep, i+1, err)
			}
			if err := checkHex(scripts[i].AuthReplyHex, scripts[i].AfterReplyHex); err != nil {
				return nil, fmt.Errorf("scenario %s: %s connection %d: %w", path, ep, i+1, err)
			}
		}
	}
	return sc, nil
}

func checkSteps(endpoint string, steps []Step) error {
	for i := range steps {
		st := &steps[i]
		a := st.action()
		if !endpointActions[endpoint][a] {
			return fmt.Errorf("step %d: action %q not available here", i+1, a)
		}
		if err := checkHex(st.DatagramHex, st.StreamHex, st.BinaryHex); err != nil {
			return fmt.Errorf("step %d: %w", i+1, err)
		}
		if a == "repeat" {
			if err := checkSteps(endpoint, st.Steps); err != nil {
				return fmt.Errorf("step %d: %w", i+1, err)
			}
		}
	}
	return nil
}

func checkHex(values ...*string) error {
	for _, v := range values {
		if v != nil {
			if _, err := decodeHex(*v); err != nil {
				return err
			}
		}
	}
	return nil
}

// decodeHex reads hex digits, allowing blanks between them for readability.
func decodeHex(s string) ([]byte, error) {
	return hex.DecodeString(strings.Join(strings.Fields(s), ""))
}

// script picks the script of the n-th connection (0-based) of an endpoint.
func script(list []ConnScript, n int) ConnScript {
	if len(list) == 0 {
		return ConnScript{}
	}
	if n >= len(list) {
		n = len(list) - 1
	}
	return list[n]
}

// silenceNeeded tells whether any QUIC script stops answering, which needs the
// packet filter in front of the QUIC socket.
func (sc *Scenario) silenceNeeded() bool {
	if sc.QUICSilent {
		return true
	}
	for _, list := range [][]ConnScript{sc.QUIC, sc.Tunnel} {
		for _, s := range list {
			if hasSilence(s.Steps) {
				return true
			}
		}
	}
	return false
}

func hasSilence(steps []Step) bool {
	for i := range steps {
		if steps[i].Silence || hasSilence(steps[i].Steps) {
			return true
		}
	}
	return false
}
