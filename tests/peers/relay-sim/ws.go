package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"sort"
	"strings"
	"sync"
	"time"

	"github.com/gorilla/websocket"
)

const (
	wsWriteTimeout = 30 * time.Second
	// wsCloseWait is how long a close step waits for the client's close frame before
	// it drops the connection.
	wsCloseWait = 2 * time.Second
)

var upgrader = websocket.Upgrader{CheckOrigin: func(*http.Request) bool { return true }}

func (s *server) listenWS(addr string, useTLS bool) (string, error) {
	ln, err := net.Listen("tcp", addr)
	if err != nil {
		return "", err
	}
	if useTLS {
		conf := s.tlsConf.Clone()
		conf.NextProtos = []string{"http/1.1"}
		ln = tls.NewListener(ln, conf)
	}
	srv := &http.Server{Handler: http.HandlerFunc(s.serveWS), ErrorLog: log.New(io.Discard, "", 0)}
	go func() { _ = srv.Serve(ln) }()
	s.closers = append(s.closers, srv)
	return ln.Addr().String(), nil
}

// serveWS serves both WebSocket endpoints: a path ending in /luld is the LULD band
// endpoint, every other path the market-data endpoint.
func (s *server) serveWS(w http.ResponseWriter, r *http.Request) {
	ep, list := "ws", s.sc.WS
	if strings.HasSuffix(r.URL.Path, "/luld") {
		ep, list = "luld", s.sc.LULD
	}
	id, sc := s.newConn(ep, list)
	query := r.URL.Query()
	key, hasKey := query.Get("api_key"), query.Has("api_key")
	var headers []string
	for name := range r.Header {
		headers = append(headers, name)
	}
	sort.Strings(headers)
	s.rec.event(ep, id, "connect", fields{
		"remote": r.RemoteAddr, "path": r.URL.Path, "query": r.URL.RawQuery,
		"api_key": key, "has_api_key": hasKey, "headers": headers,
	})
	status := sc.RefuseStatus
	if status == 0 && !s.keyAccepted(key) {
		status = http.StatusUnauthorized
	}
	if status != 0 {
		s.rec.event(ep, id, "refused", fields{"status": status})
		http.Error(w, "invalid api key", status)
		return
	}
	conn, err := upgrader.Upgrade(w, r, nil)
	if err != nil {
		s.rec.event(ep, id, "refused", fields{"error": err.Error()})
		return
	}
	c := &wsConn{s: s, ep: ep, id: id, conn: conn, script: sc, lines: newLineLog(), readerDone: make(chan struct{})}
	c.serve()
}

type wsConn struct {
	s          *server
	ep         string
	id         int64
	conn       *websocket.Conn
	script     ConnScript
	lines      *lineLog
	seq        seqCounter
	start      sync.Once
	readerDone chan struct{}
	symbol     string
}

func (c *wsConn) serve() {
	ctx, cancel := context.WithCancel(context.Background())
	defer cancel()
	run := func() { go c.feed(ctx) }
	c.conn.SetPongHandler(func(data string) error {
		c.s.rec.event(c.ep, c.id, "pong", fields{"data": data})
		return nil
	})
	c.conn.SetCloseHandler(func(code int, text string) error {
		c.s.rec.event(c.ep, c.id, "close_frame", fields{"code": code, "reason": text})
		_ = c.conn.WriteControl(websocket.CloseMessage, websocket.FormatCloseMessage(code, ""), time.Now().Add(time.Second))
		return nil
	})
	if startPoint(c.script) == "connect" {
		c.start.Do(run)
	}
	defer close(c.readerDone)
	for {
		kind, data, err := c.conn.ReadMessage()
		if err != nil {
			c.s.rec.event(c.ep, c.id, "ended", fields{"error": err.Error()})
			_ = c.conn.Close()
			return
		}
		switch kind {
		case websocket.TextMessage:
			text := string(data)
			c.s.rec.event(c.ep, c.id, "text", fields{"text": text})
			c.lines.add(text)
			var msg struct {
				Action string `json:"action"`
				Symbol string `json:"symbol"`
			}
			if json.Unmarshal(data, &msg) == nil && msg.Action == "subscribe" {
				c.symbol = msg.Symbol
				c.start.Do(run)
			}
		case websocket.BinaryMessage:
			c.s.rec.event(c.ep, c.id, "binary", fields{"bytes": len(data)})
		}
	}
}

// feed is what the connection sends once started.
func (c *wsConn) feed(ctx context.Context) {
	switch c.s.cfg.mode {
	case "demo":
		if c.ep == "luld" {
			runDemoLuld(ctx, c)
		} else {
			runDemo(ctx, c.symbol, demoWS{c})
		}
	case "flood":
		if c.ep == "ws" {
			c.s.floodWS(ctx, c)
		}
	default:
		runScript(ctx, c.s.rec, c.ep, c.id, c.script.Steps, c, c.lines)
	}
}

func (c *wsConn) write(kind int, data []byte) error {
	_ = c.conn.SetWriteDeadline(time.Now().Add(wsWriteTimeout))
	if err := c.conn.WriteMessage(kind, data); err != nil {
		return errStopSteps
	}
	return nil
}

func (c *wsConn) do(ctx context.Context, st *Step) error {
	switch st.action() {
	case "binary", "binary_hex":
		var payload []byte
		var err error
		if st.BinaryHex != nil {
			payload, err = decodeHex(*st.BinaryHex)
		} else {
			payload, err = encodeEnvelope(st.Binary, &c.seq)
		}
		if err != nil {
			return err
		}
		return c.write(websocket.BinaryMessage, payload)
	case "text":
		return c.write(websocket.TextMessage, []byte(*st.Text))
	case "luld":
		var data bytes.Buffer
		if err := json.Compact(&data, st.Luld); err != nil {
			return fmt.Errorf("luld: %w", err)
		}
		return c.write(websocket.TextMessage, []byte(`{"type":"Luld","data":`+data.String()+`}`))
	case "ping":
		if err := c.conn.WriteControl(websocket.PingMessage, []byte(*st.Ping), time.Now().Add(wsWriteTimeout)); err != nil {
			return errStopSteps
		}
		return nil
	case "close":
		var payload []byte
		if st.Close.Code != nil {
			payload = websocket.FormatCloseMessage(int(*st.Close.Code), st.Close.Reason)
		}
		_ = c.conn.WriteControl(websocket.CloseMessage, payload, time.Now().Add(time.Second))
		select {
		case <-c.readerDone:
		case <-time.After(wsCloseWait):
		}
		_ = c.conn.Close()
		return errStopSteps
	case "drop":
		_ = c.conn.Close()
		return errStopSteps
	case "silence":
		return errStopSteps
	}
	return errors.New("action not available on WebSocket: " + st.action())
}
