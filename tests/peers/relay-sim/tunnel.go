package main

import (
	"bufio"
	"encoding/json"
	"io"
	"net"
	"strings"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

const (
	tunnelConnected = `{"status":"connected"}`
	backendTimeout  = 5 * time.Second
)

// handleTunnel serves one tunnel connection: the auth exchange on the first
// bidirectional stream, then one carried TCP connection per further stream.
func (s *server) handleTunnel(conn quic.Connection) {
	id, sc := s.newConn("tunnel", s.sc.Tunnel)
	s.rec.event("tunnel", id, "connect", fields{"remote": conn.RemoteAddr().String(), "alpn": tunnelALPN})
	if sc.Start == "" {
		sc.Start = "auth"
	}
	c := &quicControl{s: s, ep: "tunnel", id: id, conn: conn, script: sc, lines: newLineLog(), startFor: startPoint(sc)}
	sink := &quicSink{s: s, conn: conn, ep: "tunnel", id: id}
	c.run = func() { go runScript(conn.Context(), s.rec, "tunnel", id, sc.Steps, sink, c.lines) }
	c.onStream = func(str quic.Stream) { s.carry(c, str) }
	if c.startFor == "connect" {
		c.start.Do(c.run)
	}
	c.acceptStreams()
}

// carry reads a carrier stream's service request, answers it and copies bytes both
// ways between the stream and a new TCP connection to the backend.
func (s *server) carry(c *quicControl, str quic.Stream) {
	streamID := int64(str.StreamID())
	r := bufio.NewReader(str)
	line, err := r.ReadString('\n')
	if err != nil {
		s.rec.event("tunnel", c.id, "partial_line", fields{"stream": streamID, "text": line})
		str.CancelRead(0)
		_ = str.Close()
		return
	}
	line = strings.TrimSuffix(line, "\n")
	s.rec.event("tunnel", c.id, "line", fields{"stream": streamID, "text": line})
	c.lines.add(line)

	var req struct {
		Service string `json:"service"`
	}
	reply := tunnelConnected
	var backend net.Conn
	switch {
	case !c.authed.Load():
		reply = `{"status":"error","message":"not authenticated"}`
	case json.Unmarshal([]byte(line), &req) != nil || req.Service != "ibkr":
		reply = `{"status":"error","message":"unknown service"}`
	case s.cfg.tunnelBackend == "":
		reply = `{"status":"error","message":"no backend"}`
	default:
		backend, err = net.DialTimeout("tcp", s.cfg.tunnelBackend, backendTimeout)
		if err != nil {
			reply = `{"status":"error","message":"backend unreachable"}`
			s.rec.event("tunnel", c.id, "backend_error", fields{"stream": streamID, "error": err.Error()})
		}
	}
	if c.script.ServiceReply != nil {
		reply = *c.script.ServiceReply
	}
	out := []byte(reply + "\n")
	if c.script.AfterReplyHex != nil {
		extra, _ := decodeHex(*c.script.AfterReplyHex)
		out = append(out, extra...)
	}
	if _, err := str.Write(out); err != nil || backend == nil {
		// Nothing to join: take what the client sends until it finishes, then finish.
		n, _ := io.Copy(io.Discard, r)
		_ = str.Close()
		s.rec.event("tunnel", c.id, "carrier_closed", fields{"stream": streamID, "to_backend": n, "to_client": 0})
		return
	}
	defer backend.Close()

	var wg sync.WaitGroup
	var up, down int64
	var upErr, downErr error
	wg.Add(2)
	go func() {
		defer wg.Done()
		up, upErr = io.Copy(backend, r)
		if tcp, ok := backend.(*net.TCPConn); ok {
			_ = tcp.CloseWrite()
		}
	}()
	go func() {
		defer wg.Done()
		down, downErr = io.Copy(str, backend)
		_ = str.Close()
	}()
	wg.Wait()
	f := fields{"stream": streamID, "to_backend": up, "to_client": down}
	if upErr != nil {
		f["to_backend_error"] = upErr.Error()
	}
	if downErr != nil {
		f["to_client_error"] = downErr.Error()
	}
	s.rec.event("tunnel", c.id, "carrier_closed", f)
}
