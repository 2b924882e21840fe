package main

import (
	"errors"
	"net/http"
	"testing"
	"time"

	"github.com/gorilla/websocket"
)

func (s *simUnderTest) dialWS(t *testing.T, path string) (*websocket.Conn, *http.Response, error) {
	d := websocket.Dialer{TLSClientConfig: s.clientTLS(""), HandshakeTimeout: 3 * time.Second}
	d.TLSClientConfig.NextProtos = nil
	conn, resp, err := d.Dial("wss://localhost:"+portOf(s.addrs["wss"])+path, nil)
	if conn != nil {
		t.Cleanup(func() { _ = conn.Close() })
		_ = conn.SetReadDeadline(time.Now().Add(3 * time.Second))
	}
	return conn, resp, err
}

func portOf(addr string) string { return addr[len("127.0.0.1:"):] }

func withWSS(c *config) { c.wssAddr = "127.0.0.1:0" }

func TestWebSocketMarketData(t *testing.T) {
	sim := startSim(t, `{"api_key": "a&b=#+ ", "ws": [{"steps": [
		{"binary": {"type": "trade", "symbol": "ABAT", "time": "09:30:00", "price": 3.5, "size": 10}},
		{"binary_hex": "c1"},
		{"text": "{\"type\":\"Ping\"}"},
		{"ping": "p1"},
		{"wait_line": "pong"},
		{"close": {}}
	]}]}`, withWSS)
	conn, _, err := sim.dialWS(t, "/api/ws/l2?api_key=a%26b%3D%23%2B%20")
	if err != nil {
		t.Fatal(err)
	}
	if err := conn.WriteMessage(websocket.TextMessage, []byte(`{"action":"subscribe","symbol":"ABAT"}`)); err != nil {
		t.Fatal(err)
	}
	kind, data, err := conn.ReadMessage()
	if err != nil || kind != websocket.BinaryMessage {
		t.Fatalf("first message %d %v", kind, err)
	}
	if trade := decodeMap(t, data); trade["type"] != "trade" || !isInt(trade["seq"], 1) || trade["price"] != 3.5 {
		t.Errorf("trade envelope %#v", trade)
	}
	if _, data, _ = conn.ReadMessage(); string(data) != "\xc1" {
		t.Errorf("raw binary %x", data)
	}
	if _, data, _ = conn.ReadMessage(); string(data) != `{"type":"Ping"}` {
		t.Errorf("ping text %q", data)
	}
	// The ping frame is answered by gorilla's default handler while reading.
	_ = conn.WriteMessage(websocket.TextMessage, []byte(`{"action":"pong"}`))
	_, _, err = conn.ReadMessage()
	var closeErr *websocket.CloseError
	if !errors.As(err, &closeErr) || closeErr.Code != websocket.CloseNoStatusReceived {
		t.Errorf("got %v, want a close frame without payload", err)
	}
	sim.waitEvent("connect", map[string]interface{}{"ep": "ws", "api_key": "a&b=#+ ", "path": "/api/ws/l2"})
	sim.waitEvent("pong", map[string]interface{}{"data": "p1"})
	sim.waitEvent("text", map[string]interface{}{"text": `{"action":"pong"}`})
}

func TestWebSocketLuldEndpoint(t *testing.T) {
	sim := startSim(t, `{"luld": [{"steps": [
		{"luld": {"limit_up": 12, "limit_down": -3}},
		{"close": {"code": 1001, "reason": "going away"}}
	]}]}`, withWSS)
	conn, _, err := sim.dialWS(t, "/feed/luld")
	if err != nil {
		t.Fatal(err)
	}
	_ = conn.WriteMessage(websocket.TextMessage, []byte(`{"action":"subscribe","symbol":"ABAT"}`))
	if _, data, _ := conn.ReadMessage(); string(data) != `{"type":"Luld","data":{"limit_up":12,"limit_down":-3}}` {
		t.Errorf("band text %q", data)
	}
	_, _, err = conn.ReadMessage()
	var closeErr *websocket.CloseError
	if !errors.As(err, &closeErr) || closeErr.Code != 1001 || closeErr.Text != "going away" {
		t.Errorf("got %v, want close 1001", err)
	}
	sim.waitEvent("connect", map[string]interface{}{"ep": "luld", "has_api_key": false})
}

func TestWebSocketRefusals(t *testing.T) {
	cases := []struct {
		name, scenario, path string
		status               int
	}{
		{"wrong key", `{"api_key": "k"}`, "/api/ws/l2?api_key=x", http.StatusUnauthorized},
		{"missing key", `{"api_key": "k"}`, "/api/ws/luld", http.StatusUnauthorized},
		{"scripted refusal", `{"ws": [{"refuse_status": 503}]}`, "/api/ws/l2", http.StatusServiceUnavailable},
	}
	for _, tc := range cases {
		t.Run(tc.name, func(t *testing.T) {
			sim := startSim(t, tc.scenario, withWSS)
			_, resp, err := sim.dialWS(t, tc.path)
			if err == nil || resp == nil || resp.StatusCode != tc.status {
				t.Errorf("got %v %v, want status %d", resp, err, tc.status)
			}
		})
	}
}
