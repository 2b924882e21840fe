package main

import (
	"bufio"
	"context"
	"encoding/binary"
	"encoding/json"
	"errors"
	"fmt"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

const (
	defaultIdleTimeout = 60 * time.Second
	// streamWriteTimeout bounds a write the client's flow control holds back, so a
	// stuck client cannot hold a script forever.
	streamWriteTimeout = 30 * time.Second
	authOK             = `{"type":"auth","status":"ok"}`
	authRefused        = `{"type":"auth","status":"error","message":"invalid api key"}`
)

func (s *server) listenQUIC(addr string) (string, error) {
	pc, err := s.listenUDP(addr)
	if err != nil {
		return "", err
	}
	idle := defaultIdleTimeout
	if s.sc.IdleTimeoutMs > 0 {
		idle = time.Duration(s.sc.IdleTimeoutMs) * time.Millisecond
	}
	tlsConf := s.tlsConf.Clone()
	tlsConf.NextProtos = []string{relayALPN, tunnelALPN}
	ln, err := quic.Listen(pc, tlsConf, &quic.Config{
		EnableDatagrams:       true,
		MaxIdleTimeout:        idle,
		MaxIncomingStreams:    100,
		MaxIncomingUniStreams: 100,
	})
	if err != nil {
		return "", err
	}
	s.closers = append(s.closers, ln, pc)
	go func() {
		for {
			conn, err := ln.Accept(context.Background())
			if err != nil {
				return
			}
			switch conn.ConnectionState().TLS.NegotiatedProtocol {
			case relayALPN:
				go s.handleMarketData(conn)
			case tunnelALPN:
				go s.handleTunnel(conn)
			}
		}
	}()
	return pc.LocalAddr().String(), nil
}

// closeFields describes how a QUIC connection ended, for the record.
func closeFields(err error) fields {
	var appErr *quic.ApplicationError
	var idle *quic.IdleTimeoutError
	var trErr *quic.TransportError
	switch {
	case errors.As(err, &appErr):
		return fields{"remote": appErr.Remote, "code": uint64(appErr.ErrorCode), "reason": appErr.ErrorMessage}
	case errors.As(err, &idle):
		return fields{"idle": true, "error": err.Error()}
	case errors.As(err, &trErr):
		return fields{"remote": trErr.Remote, "transport_code": uint64(trErr.ErrorCode), "error": err.Error()}
	}
	return fields{"error": err.Error()}
}

// quicControl is one QUIC connection's control side: it reads the lines the client
// writes on its bidirectional streams, answers the auth line and starts the script.
type quicControl struct {
	s        *server
	ep       string
	id       int64
	conn     quic.Connection
	script   ConnScript
	lines    *lineLog
	start    sync.Once
	startFor string // "auth" or "subscribe": the line kind that starts the steps
	run      func()
	onStream func(str quic.Stream) // later bidirectional streams (the tunnel's carrier streams)
	authed   atomic.Bool
}

// acceptStreams serves the connection's bidirectional streams until it ends, and
// records the end.
func (c *quicControl) acceptStreams() {
	first := true
	for {
		str, err := c.conn.AcceptStream(context.Background())
		if err != nil {
			c.s.rec.event(c.ep, c.id, "closed", closeFields(err))
			return
		}
		if first || c.onStream == nil {
			go c.readControl(str, first)
			first = false
			continue
		}
		go c.onStream(str)
	}
}

func (c *quicControl) readControl(str quic.Stream, authStream bool) {
	r := bufio.NewReader(str)
	for n := 0; ; n++ {
		line, err := r.ReadString('\n')
		if err != nil {
			if line != "" {
				c.s.rec.event(c.ep, c.id, "partial_line", fields{"stream": int64(str.StreamID()), "text": line})
			}
			return
		}
		line = strings.TrimSuffix(line, "\n")
		c.s.rec.event(c.ep, c.id, "line", fields{"stream": int64(str.StreamID()), "text": line})
		c.lines.add(line)
		if authStream && n == 0 {
			c.answerAuth(str, line)
			if c.startFor == "auth" {
				c.start.Do(c.run)
			}
			continue
		}
		if c.startFor == "subscribe" && lineAction(line) == "subscribe" {
			c.start.Do(c.run)
		}
	}
}

func (c *quicControl) answerAuth(str quic.Stream, line string) {
	sc := c.script
	if sc.AuthSilent {
		return
	}
	var reply []byte
	accepted := true // a scripted reply decides for itself
	switch {
	case sc.AuthReplyHex != nil:
		reply, _ = decodeHex(*sc.AuthReplyHex)
	case sc.AuthReply != nil:
		reply = []byte(*sc.AuthReply + "\n")
	default:
		var msg struct {
			Action string `json:"action"`
			APIKey string `json:"api_key"`
		}
		accepted = json.Unmarshal([]byte(line), &msg) == nil && msg.Action == "auth" && c.s.keyAccepted(msg.APIKey)
		if accepted {
			reply = []byte(authOK + "\n")
		} else {
			reply = []byte(authRefused + "\n")
		}
		c.s.rec.event(c.ep, c.id, "auth", fields{"accepted": accepted})
	}
	c.authed.Store(accepted)
	if _, err := str.Write(reply); err != nil {
		c.s.rec.event(c.ep, c.id, "step_error", fields{"error": "auth reply: " + err.Error()})
	}
	if sc.AuthFin {
		_ = str.Close()
	}
}

// lineAction is the "action" member of a control line, or "" when it has none.
func lineAction(line string) string {
	var msg struct {
		Action string `json:"action"`
	}
	if json.Unmarshal([]byte(line), &msg) != nil {
		return ""
	}
	return msg.Action
}

// startPoint turns a script's start member into the line kind that starts it.
func startPoint(sc ConnScript) string {
	if sc.Start == "" {
		return "subscribe"
	}
	return sc.Start
}

func (s *server) handleMarketData(conn quic.Connection) {
	id, sc := s.newConn("quic", s.sc.QUIC)
	s.rec.event("quic", id, "connect", fields{"remote": conn.RemoteAddr().String(), "alpn": relayALPN})
	c := &quicControl{s: s, ep: "quic", id: id, conn: conn, script: sc, lines: newLineLog(), startFor: startPoint(sc)}
	sink := &quicSink{s: s, conn: conn, ep: "quic", id: id}
	c.run = func() { go s.marketDataFeed(c, sink) }
	if c.startFor == "connect" {
		c.start.Do(c.run)
	}
	c.acceptStreams()
}

// marketDataFeed is what the connection sends once started: the script's steps, the
// synthetic market or the flood.
func (s *server) marketDataFeed(c *quicControl, sink *quicSink) {
	ctx := c.conn.Context()
	switch s.cfg.mode {
	case "demo":
		runDemo(ctx, subscribedSymbol(c.lines), demoQUIC{sink, c.lines})
	case "flood":
		s.floodQUIC(ctx, c, sink)
	default:
		runScript(ctx, s.rec, c.ep, c.id, c.script.Steps, sink, c.lines)
	}
}

// quicSink sends envelopes and raw bytes on one market-data connection.
type quicSink struct {
	s    *server
	conn quic.Connection
	ep   string
	id   int64
	seq  seqCounter
}

func (q *quicSink) do(ctx context.Context, st *Step) error {
	switch st.action() {
	case "datagram", "datagram_hex":
		payload, err := q.payload(st.Datagram, st.DatagramHex)
		if err != nil {
			return err
		}
		return q.datagram(payload)
	case "stream", "stream_hex", "length_only":
		var data []byte
		switch {
		case st.LengthOnly != nil:
			data = make([]byte, 4)
			binary.BigEndian.PutUint32(data, *st.LengthOnly)
		case st.StreamHex != nil:
			data, _ = decodeHex(*st.StreamHex)
		default:
			payload, err := q.payload(st.Stream, nil)
			if err != nil {
				return err
			}
			data = lengthPrefixed(payload)
		}
		return q.stream(ctx, data, st.fin())
	case "close":
		var code uint64
		if st.Close.Code != nil {
			code = *st.Close.Code
		}
		_ = q.conn.CloseWithError(quic.ApplicationErrorCode(code), st.Close.Reason)
		return errStopSteps
	case "silence":
		q.s.filter.silence(q.conn.RemoteAddr())
		q.s.rec.event(q.ep, q.id, "silenced", nil)
		return errStopSteps
	}
	return fmt.Errorf("action %q not available on QUIC", st.action())
}

func (q *quicSink) payload(envelope []byte, hexText *string) ([]byte, error) {
	if hexText != nil {
		return decodeHex(*hexText)
	}
	return encodeEnvelope(envelope, &q.seq)
}

// datagram sends one datagram. A datagram that does not fit is recorded and skipped;
// a closed connection stops the script.
func (q *quicSink) datagram(payload []byte) error {
	if err := q.conn.SendMessage(payload); err != nil {
		if q.conn.Context().Err() != nil {
			return errStopSteps
		}
		q.s.rec.event(q.ep, q.id, "send_error", fields{"error": err.Error(), "bytes": len(payload)})
	}
	return nil
}

// stream opens a unidirectional stream, writes data and, with fin, finishes it.
func (q *quicSink) stream(ctx context.Context, data []byte, fin bool) error {
	str, err := q.conn.OpenUniStreamSync(ctx)
	if err != nil {
		return errStopSteps
	}
	_ = str.SetWriteDeadline(time.Now().Add(streamWriteTimeout))
	if _, err := str.Write(data); err != nil {
		if q.conn.Context().Err() != nil {
			return errStopSteps
		}
		q.s.rec.event(q.ep, q.id, "send_error", fields{"error": err.Error(), "stream": int64(str.StreamID())})
		return nil
	}
	// A client that has read its envelope may stop the stream before our FIN goes out;
	// that is its right, not a failure of the script.
	if fin {
		_ = str.Close()
	}
	if q.conn.Context().Err() != nil {
		return errStopSteps
	}
	return nil
}

// subscribedSymbol is the symbol of the first subscribe line received.
func subscribedSymbol(lines *lineLog) string {
	lines.mu.Lock()
	defer lines.mu.Unlock()
	for _, l := range lines.lines {
		var msg struct {
			Action string `json:"action"`
			Symbol string `json:"symbol"`
		}
		if json.Unmarshal([]byte(l), &msg) == nil && msg.Action == "subscribe" {
			return msg.Symbol
		}
	}
	return ""
}
