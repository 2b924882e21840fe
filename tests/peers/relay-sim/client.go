package main

import (
	"bufio"
	"bytes"
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"net/url"
	"os"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/gorilla/websocket"
	quic "github.com/lucas-clemente/quic-go"
	"github.com/vmihailenco/msgpack/v5"
	"github.com/vmihailenco/msgpack/v5/msgpcode"
)

// The reference clients: what a straightforward Go relay client does with quic-go or
// gorilla/websocket and msgpack v5, so that our own client can be measured beside it
// in one run. Each decodes every envelope, applies it to a book held in a map and
// prints one JSON summary line on standard output.

const (
	streamPayloadLimit = 1000000
	datagramBacklog    = 4096
)

type snapshotEntry struct {
	Position int32   `msgpack:"position"`
	Side     string  `msgpack:"side"`
	Price    float64 `msgpack:"price"`
	Size     int64   `msgpack:"size"`
	Exchange string  `msgpack:"exchange"`
}

// DecodeMsgpack takes an entry written as a map or as an array of its fields.
func (e *snapshotEntry) DecodeMsgpack(dec *msgpack.Decoder) error {
	code, err := dec.PeekCode()
	if err != nil {
		return err
	}
	if !msgpcode.IsFixedArray(code) && code != msgpcode.Array16 && code != msgpcode.Array32 {
		type plain snapshotEntry
		return dec.Decode((*plain)(e))
	}
	n, err := dec.DecodeArrayLen()
	if err != nil {
		return err
	}
	if n < 4 || n > 5 {
		return fmt.Errorf("snapshot entry of %d fields", n)
	}
	if e.Position, err = dec.DecodeInt32(); err != nil {
		return err
	}
	if e.Side, err = dec.DecodeString(); err != nil {
		return err
	}
	if e.Price, err = dec.DecodeFloat64(); err != nil {
		return err
	}
	if e.Size, err = dec.DecodeInt64(); err != nil {
		return err
	}
	if n == 5 {
		e.Exchange, err = dec.DecodeString()
	}
	return err
}

type envelope struct {
	Seq         uint64          `msgpack:"seq"`
	Type        string          `msgpack:"type"`
	Symbol      string          `msgpack:"symbol"`
	Position    int32           `msgpack:"position"`
	Operation   int32           `msgpack:"operation"`
	Side        string          `msgpack:"side"`
	Price       float64         `msgpack:"price"`
	Size        int64           `msgpack:"size"`
	Exchange    string          `msgpack:"exchange"`
	Time        string          `msgpack:"time"`
	TotalVolume float64         `msgpack:"total_volume"`
	Vwap        float64         `msgpack:"vwap"`
	LongName    string          `msgpack:"long_name"`
	Industry    string          `msgpack:"industry"`
	Category    string          `msgpack:"category"`
	Bids        []snapshotEntry `msgpack:"bids"`
	Asks        []snapshotEntry `msgpack:"asks"`
	Message     string          `msgpack:"message"`
	LimitUp     float64         `msgpack:"limit_up"`
	LimitDown   float64         `msgpack:"limit_down"`
	Indicator   *string         `msgpack:"indicator"`
}

type bookKey struct {
	bid      bool
	position int32
}

type bookRow struct {
	exchange string
	price    float64
	size     int64
}

// referenceBook applies envelopes the way the viewer's book does: rows keyed by side
// and position, size 0 or operation 2 deleting.
type referenceBook struct {
	rows     map[bookKey]bookRow
	lastSeq  uint64
	gaps     uint64
	envelops uint64
	trades   uint64
}

func (b *referenceBook) apply(e *envelope) {
	b.envelops++
	if b.lastSeq != 0 && e.Seq != b.lastSeq+1 {
		b.gaps++
	}
	b.lastSeq = e.Seq
	switch e.Type {
	case "depth":
		b.set(e.Side == "bid", e.Position, e.Operation, bookRow{e.Exchange, e.Price, e.Size})
	case "snapshot":
		for _, list := range [][]snapshotEntry{e.Bids, e.Asks} {
			for _, r := range list {
				b.set(r.Side == "bid", r.Position, 0, bookRow{r.Exchange, r.Price, r.Size})
			}
		}
	case "trade":
		b.trades++
	}
}

func (b *referenceBook) set(bid bool, position, operation int32, row bookRow) {
	key := bookKey{bid, position}
	if (operation == 0 || operation == 1) && row.size != 0 {
		b.rows[key] = row
	} else {
		delete(b.rows, key)
	}
}

// clientRun holds what both reference clients share: the decoded envelopes go through
// a bounded channel to one goroutine that owns the book, as in the viewer.
type clientRun struct {
	envelopes    chan *envelope
	book         referenceBook
	decodeErrors atomic.Uint64
	received     atomic.Uint64
	first, last  atomic.Int64 // UnixNano of the first and latest envelope
	done         chan struct{}
}

func newClientRun() *clientRun {
	r := &clientRun{envelopes: make(chan *envelope, 1000), done: make(chan struct{})}
	r.book.rows = map[bookKey]bookRow{}
	go func() {
		for e := range r.envelopes {
			r.book.apply(e)
		}
		close(r.done)
	}()
	return r
}

func (r *clientRun) decode(payload []byte) {
	e := &envelope{}
	if err := msgpack.Unmarshal(payload, e); err != nil {
		r.decodeErrors.Add(1)
		return
	}
	now := time.Now().UnixNano()
	r.first.CompareAndSwap(0, now)
	r.last.Store(now)
	r.received.Add(1)
	r.envelopes <- e
}

// wait returns once count envelopes arrived (count > 0), nothing arrived for idle
// after the first, or the overall timeout passed.
func (r *clientRun) wait(count uint64, idle, timeout time.Duration, ended <-chan struct{}) {
	deadline := time.Now().Add(timeout)
	for time.Now().Before(deadline) {
		n := r.received.Load()
		if count > 0 && n >= count {
			return
		}
		if last := r.last.Load(); last != 0 && time.Since(time.Unix(0, last)) > idle {
			return
		}
		select {
		case <-ended:
			return
		case <-time.After(5 * time.Millisecond):
		}
	}
}

func (r *clientRun) report(client string, extra fields) {
	close(r.envelopes)
	<-r.done
	seconds := float64(r.last.Load()-r.first.Load()) / 1e9
	out := fields{
		"client": client, "envelopes": r.received.Load(), "applied": r.book.envelops,
		"decode_errors": r.decodeErrors.Load(), "seq_gaps": r.book.gaps, "book_rows": len(r.book.rows),
		"seconds": seconds,
	}
	if seconds > 0 {
		out["per_second"] = float64(r.received.Load()) / seconds
	}
	for k, v := range extra {
		out[k] = v
	}
	b, _ := json.Marshal(out)
	fmt.Println(string(b))
}

type clientFlags struct {
	url, ca, apiKey, symbol string
	luld                    bool
	count                   uint64
	idle, timeout           time.Duration
}

func parseClientFlags(name string, args []string) (*clientFlags, error) {
	fs := flag.NewFlagSet(name, flag.ContinueOnError)
	c := &clientFlags{}
	fs.StringVar(&c.url, "url", "", "relay URL")
	fs.StringVar(&c.ca, "ca", os.Getenv("SSL_CERT_FILE"), "trusted CA file (default $SSL_CERT_FILE)")
	fs.StringVar(&c.apiKey, "api-key", "", "API key")
	fs.StringVar(&c.symbol, "symbol", "ABAT", "symbol to subscribe to")
	fs.BoolVar(&c.luld, "luld", false, "also subscribe to LULD bands")
	fs.Uint64Var(&c.count, "count", 0, "stop after this many envelopes (0: when the feed goes quiet)")
	fs.DurationVar(&c.idle, "idle", time.Second, "stop when nothing arrived for this long after the first envelope")
	fs.DurationVar(&c.timeout, "timeout", time.Minute, "stop after this long in any case")
	if err := fs.Parse(args); err != nil {
		return nil, err
	}
	return c, nil
}

func (c *clientFlags) tlsConfig(serverName, alpn string) (*tls.Config, error) {
	conf := &tls.Config{ServerName: serverName, MinVersion: tls.VersionTLS13}
	if alpn != "" {
		conf.NextProtos = []string{alpn}
	}
	if c.ca != "" {
		pem, err := os.ReadFile(c.ca)
		if err != nil {
			return nil, err
		}
		conf.RootCAs = x509.NewCertPool()
		if !conf.RootCAs.AppendCertsFromPEM(pem) {
			return nil, fmt.Errorf("no certificate in %s", c.ca)
		}
	}
	return conf, nil
}

// controlLine writes a compact JSON object with its members in the order given.
func controlLine(members ...string) []byte {
	var b bytes.Buffer
	enc := json.NewEncoder(&b)
	enc.SetEscapeHTML(false)
	b.WriteString("{")
	for i := 0; i+1 < len(members); i += 2 {
		if i > 0 {
			b.WriteString(",")
		}
		_ = enc.Encode(members[i])
		b.Truncate(b.Len() - 1) // Encode ends each value with a newline
		b.WriteString(":")
		_ = enc.Encode(members[i+1])
		b.Truncate(b.Len() - 1)
	}
	b.WriteString("}")
	return b.Bytes()
}

func clientFail(name string, err error) int {
	fmt.Fprintf(os.Stderr, "relay-sim %s: %v\n", name, err)
	return 1
}

func runQUICClient(args []string) int {
	c, err := parseClientFlags("quic-client", args)
	if err != nil {
		return 2
	}
	hostPort := strings.TrimPrefix(c.url, "quic://")
	host, _, err := net.SplitHostPort(hostPort)
	if err != nil || !strings.HasPrefix(c.url, "quic://") {
		return clientFail("quic-client", fmt.Errorf("bad URL %q", c.url))
	}
	tlsConf, err := c.tlsConfig(host, relayALPN)
	if err != nil {
		return clientFail("quic-client", err)
	}
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	conn, err := quic.DialAddrContext(ctx, hostPort, tlsConf, &quic.Config{
		EnableDatagrams: true, MaxIdleTimeout: 30 * time.Second,
		MaxIncomingStreams: 100, MaxIncomingUniStreams: 100,
	})
	if err != nil {
		return clientFail("quic-client", err)
	}
	defer conn.CloseWithError(0, "shutdown")
	control, err := conn.OpenStreamSync(ctx)
	if err != nil {
		return clientFail("quic-client", err)
	}
	lines := [][]byte{controlLine("action", "auth", "api_key", c.apiKey)}
	if _, err := control.Write(append(lines[0], '\n')); err != nil {
		return clientFail("quic-client", err)
	}
	reply, err := bufio.NewReader(io.LimitReader(control, 4097)).ReadString('\n')
	if err != nil {
		return clientFail("quic-client", fmt.Errorf("auth reply: %w", err))
	}
	if !strings.Contains(reply, `"ok"`) {
		return clientFail("quic-client", fmt.Errorf("auth refused: %s", strings.TrimSpace(reply)))
	}
	sub := [][]byte{controlLine("action", "subscribe", "symbol", c.symbol)}
	if c.luld {
		sub = append(sub, controlLine("action", "subscribe_luld", "symbol", c.symbol))
	}
	for _, l := range sub {
		if _, err := control.Write(append(l, '\n')); err != nil {
			return clientFail("quic-client", err)
		}
	}

	run := newClientRun()
	var datagrams, streams atomic.Uint64
	var wg sync.WaitGroup
	wg.Add(3)
	// quic-go holds only 128 received datagrams, so the reading goroutine hands them on
	// at once and another decodes them.
	received := make(chan []byte, datagramBacklog)
	go func() {
		defer wg.Done()
		defer close(received)
		for {
			payload, err := conn.ReceiveMessage()
			if err != nil {
				return
			}
			datagrams.Add(1)
			received <- payload
		}
	}()
	go func() {
		defer wg.Done()
		for payload := range received {
			run.decode(payload)
		}
	}()
	go func() {
		defer wg.Done()
		for {
			str, err := conn.AcceptUniStream(context.Background())
			if err != nil {
				return
			}
			var length [4]byte
			if _, err := io.ReadFull(str, length[:]); err != nil {
				continue
			}
			n := binary.BigEndian.Uint32(length[:])
			if n > streamPayloadLimit {
				str.CancelRead(0)
				continue
			}
			payload := make([]byte, n)
			if _, err := io.ReadFull(str, payload); err != nil {
				continue
			}
			str.CancelRead(0)
			streams.Add(1)
			run.decode(payload)
		}
	}()
	run.wait(c.count, c.idle, c.timeout, conn.Context().Done())
	closeErr := ""
	if conn.Context().Err() != nil {
		_, err := conn.AcceptStream(context.Background())
		closeErr = err.Error()
	}
	_ = conn.CloseWithError(0, "shutdown")
	wg.Wait()
	extra := fields{"datagrams": datagrams.Load(), "streams": streams.Load()}
	if closeErr != "" {
		extra["closed"] = closeErr
	}
	run.report("quic", extra)
	return 0
}

// appendAPIKey puts the key into the URL's query as the viewer does: "&" when the URL
// has a "?" already, every byte outside the unreserved set percent-encoded.
func appendAPIKey(rawURL, key string) string {
	sep := "?"
	if strings.Contains(rawURL, "?") {
		sep = "&"
	}
	var b strings.Builder
	for i := 0; i < len(key); i++ {
		ch := key[i]
		if ch >= 'A' && ch <= 'Z' || ch >= 'a' && ch <= 'z' || ch >= '0' && ch <= '9' || strings.IndexByte("-._~", ch) >= 0 {
			b.WriteByte(ch)
		} else {
			fmt.Fprintf(&b, "%%%02X", ch)
		}
	}
	return rawURL + sep + "api_key=" + b.String()
}

func runWSClient(args []string) int {
	c, err := parseClientFlags("ws-client", args)
	if err != nil {
		return 2
	}
	u, err := url.Parse(c.url)
	if err != nil || (u.Scheme != "ws" && u.Scheme != "wss") {
		return clientFail("ws-client", fmt.Errorf("bad URL %q", c.url))
	}
	tlsConf, err := c.tlsConfig(u.Hostname(), "")
	if err != nil {
		return clientFail("ws-client", err)
	}
	d := websocket.Dialer{TLSClientConfig: tlsConf, HandshakeTimeout: 10 * time.Second}
	conn, _, err := d.Dial(appendAPIKey(c.url, c.apiKey), nil)
	if err != nil {
		return clientFail("ws-client", err)
	}
	defer conn.Close()
	sub := [][]byte{controlLine("action", "subscribe", "symbol", c.symbol)}
	if c.luld {
		sub = append(sub, controlLine("action", "subscribe_luld", "symbol", c.symbol))
	}
	for _, l := range sub {
		if err := conn.WriteMessage(websocket.TextMessage, l); err != nil {
			return clientFail("ws-client", err)
		}
	}

	run := newClientRun()
	var texts atomic.Uint64
	ended := make(chan struct{})
	var endErr string
	go func() {
		defer close(ended)
		for {
			kind, data, err := conn.ReadMessage()
			if err != nil {
				endErr = err.Error()
				return
			}
			if kind == websocket.BinaryMessage {
				run.decode(data)
				continue
			}
			texts.Add(1)
			var msg struct {
				Type string `json:"type"`
			}
			if json.Unmarshal(data, &msg) == nil && msg.Type == "Ping" {
				_ = conn.WriteMessage(websocket.TextMessage, controlLine("action", "pong"))
			}
		}
	}()
	run.wait(c.count, c.idle, c.timeout, ended)
	_ = conn.WriteControl(websocket.CloseMessage, nil, time.Now().Add(time.Second))
	select {
	case <-ended:
	case <-time.After(time.Second):
		_ = conn.Close()
		<-ended
	}
	extra := fields{"texts": texts.Load()}
	if endErr != "" {
		extra["closed"] = endErr
	}
	run.report("ws", extra)
	return 0
}
