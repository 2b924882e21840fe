package main

import (
	"bufio"
	"context"
	"errors"
	"io"
	"net"
	"strings"
	"testing"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

// echoBackend is a TCP server that sends back what it reads and half-closes after.
func echoBackend(t *testing.T) string {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { _ = ln.Close() })
	go func() {
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			go func() {
				defer c.Close()
				_, _ = io.Copy(c, c)
				_ = c.(*net.TCPConn).CloseWrite()
			}()
		}
	}()
	return ln.Addr().String()
}

// openCarrier opens a carrier stream, sends the service request and reads the reply.
func openCarrier(t *testing.T, conn quic.Connection) (quic.Stream, *bufio.Reader, string) {
	t.Helper()
	str, err := conn.OpenStreamSync(context.Background())
	if err != nil {
		t.Fatal(err)
	}
	_ = str.SetReadDeadline(time.Now().Add(3 * time.Second))
	if _, err := str.Write([]byte(`{"service":"ibkr"}` + "\n")); err != nil {
		t.Fatal(err)
	}
	r := bufio.NewReader(str)
	reply, _ := r.ReadString('\n')
	return str, r, reply
}

func TestTunnelCarriesTcpBothWaysWithHalfClose(t *testing.T) {
	backend := echoBackend(t)
	sim := startSim(t, `{"api_key": "k"}`, func(c *config) { c.tunnelBackend = backend })
	conn := sim.dial(tunnelALPN, nil)
	if _, _, reply := authenticate(t, conn, "k"); !strings.Contains(reply, `"ok"`) {
		t.Fatalf("auth reply %q", reply)
	}
	for i, payload := range []string{"first connection", "second"} {
		str, r, reply := openCarrier(t, conn)
		if !strings.Contains(reply, `"connected"`) {
			t.Fatalf("service reply %q", reply)
		}
		_, _ = str.Write([]byte(payload))
		_ = str.Close() // our half-close; the backend's echo still comes back
		back, err := io.ReadAll(r)
		if err != nil || string(back) != payload {
			t.Errorf("carrier %d: got %q, %v", i, back, err)
		}
		sim.waitEvent("carrier_closed", map[string]interface{}{
			"stream": float64(str.StreamID()), "to_backend": float64(len(payload)), "to_client": float64(len(payload)),
		})
	}
	sim.waitEvent("line", map[string]interface{}{"ep": "tunnel", "text": `{"service":"ibkr"}`})
}

func TestTunnelScriptedFaults(t *testing.T) {
	backend := echoBackend(t)
	withBackend := func(c *config) { c.tunnelBackend = backend }

	t.Run("refused key", func(t *testing.T) {
		sim := startSim(t, `{"api_key": "k"}`, withBackend)
		conn := sim.dial(tunnelALPN, nil)
		if _, _, reply := authenticate(t, conn, "x"); strings.Contains(reply, `"ok"`) {
			t.Errorf("wrong key accepted: %q", reply)
		}
		if _, _, reply := openCarrier(t, conn); strings.Contains(reply, `"connected"`) {
			t.Errorf("service joined without auth: %q", reply)
		}
	})
	t.Run("reply without the marker", func(t *testing.T) {
		sim := startSim(t, `{"tunnel": [{"service_reply": "{\"status\":\"busy\"}"}]}`, withBackend)
		conn := sim.dial(tunnelALPN, nil)
		authenticate(t, conn, "")
		if _, _, reply := openCarrier(t, conn); reply != `{"status":"busy"}`+"\n" {
			t.Errorf("service reply %q", reply)
		}
	})
	t.Run("bytes right after the reply", func(t *testing.T) {
		sim := startSim(t, `{"tunnel": [{"after_reply_hex": "6869"}]}`, withBackend)
		conn := sim.dial(tunnelALPN, nil)
		authenticate(t, conn, "")
		str, r, _ := openCarrier(t, conn)
		_ = str.Close()
		if back, _ := io.ReadAll(r); string(back) != "hi" {
			t.Errorf("first bytes %q", back)
		}
	})
	t.Run("relay closes the connection", func(t *testing.T) {
		sim := startSim(t, `{"tunnel": [{"steps": [{"wait_line": "service"}, {"close": {"code": 3, "reason": "gone"}}]}]}`, withBackend)
		conn := sim.dial(tunnelALPN, nil)
		authenticate(t, conn, "")
		openCarrier(t, conn)
		<-conn.Context().Done()
		_, err := conn.AcceptStream(context.Background())
		var appErr *quic.ApplicationError
		if !errors.As(err, &appErr) || appErr.ErrorCode != 3 || appErr.ErrorMessage != "gone" {
			t.Errorf("close %v", err)
		}
	})
}
