// fake-gateway speaks the gateway side of the TWS API text protocol on loopback, for
// tests: the handshake with a chosen server version, client ids it refuses, scripted
// answers per request, writes split and joined at random, and a record of every
// message it receives.
//
//	fake-gateway -script script.json -record record.jsonl
//
// It prints "listening 127.0.0.1:<port>" on standard output once it accepts. Every line
// on standard input is a JSON array of steps, run on the newest ready connection.
package main

import (
	"bufio"
	"bytes"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"math/rand"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"
)

// A step of an answer. Exactly one member is set.
type Step struct {
	// Fields of one message; "$id" stands for the request id of the request answered.
	Send []string `json:"send,omitempty"`
	// Bytes written as they are (a cut-off frame, a bad length prefix).
	Hex     string `json:"hex,omitempty"`
	Close   bool   `json:"close,omitempty"`
	SleepMs int    `json:"sleep_ms,omitempty"`
}

type Script struct {
	ServerVersion int    `json:"server_version"`
	ServerTime    string `json:"server_time"`
	Accounts      string `json:"accounts"`
	NextValidID   int    `json:"next_valid_id"`
	// Client ids answered with the refusal instead of the accounts and the next id.
	RefuseClientIDs []int `json:"refuse_client_ids"`
	// "326": error 326 with id -1, then close; "eof": close without a word.
	Refusal        string `json:"refusal"`
	RefusalMessage string `json:"refusal_message"`
	// Refuses an id that an open connection holds, as a real gateway does, after waiting
	// up to inUseGrace for that connection to end.
	RefuseIDsInUse bool `json:"refuse_ids_in_use"`
	// Sends the next valid id before the managed accounts.
	NextIDFirst bool `json:"next_id_first"`
	// Run after the version reply, before the accounts and the next id.
	BeforeReady []Step `json:"before_ready"`
	// Run once the client is ready.
	OnReady []Step `json:"on_ready"`
	// Answers by the request's message id ("10" for market depth); run on every such request.
	Answers map[string][]Step `json:"answers"`
	// Cut the bytes of each run of messages at random points into separate writes.
	Split bool  `json:"split"`
	Seed  int64 `json:"seed"`
}

const maxFrame = 1 << 20

// How long a connection asking for an id in use waits for its holder to end: a client
// that closed its previous connection just before must not lose a race on loopback.
const inUseGrace = time.Second

type Recorder struct {
	mu  sync.Mutex
	out *os.File
}

func (r *Recorder) write(entry map[string]interface{}) {
	line, _ := json.Marshal(entry)
	r.mu.Lock()
	defer r.mu.Unlock()
	r.out.Write(append(line, '\n'))
}

type Gateway struct {
	script   Script
	recorder *Recorder
	mu       sync.Mutex
	nextConn int
	ready    *Conn
	inUse    map[int]bool // client ids of the open connections
}

type Conn struct {
	id      int
	net     net.Conn
	gateway *Gateway
	jobs    chan job
	rand    *rand.Rand
	closed  chan struct{}
	once    sync.Once
	holds   *int // the client id claimed, if any
}

type job struct {
	steps     []Step
	requestID string
}

func main() {
	scriptPath := flag.String("script", "", "JSON script")
	recordPath := flag.String("record", "", "file of JSON lines, one per event")
	flag.Parse()

	script := Script{ServerVersion: 176, ServerTime: "20250102 09:30:00 EST", Accounts: "DU123456",
		NextValidID: 1, Refusal: "326", Seed: 1}
	if *scriptPath != "" {
		data, err := os.ReadFile(*scriptPath)
		if err != nil {
			fail("reading the script: %v", err)
		}
		if err := json.Unmarshal(data, &script); err != nil {
			fail("parsing the script: %v", err)
		}
	}
	out := os.Stderr
	if *recordPath != "" {
		file, err := os.OpenFile(*recordPath, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o600)
		if err != nil {
			fail("opening the record: %v", err)
		}
		out = file
	}
	listener, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fail("listening: %v", err)
	}
	gateway := &Gateway{script: script, recorder: &Recorder{out: out}, inUse: map[int]bool{}}
	fmt.Printf("listening %s\n", listener.Addr().String())
	os.Stdout.Sync()

	go gateway.readControl()
	for {
		socket, err := listener.Accept()
		if err != nil {
			fail("accepting: %v", err)
		}
		gateway.mu.Lock()
		gateway.nextConn++
		id := gateway.nextConn
		gateway.mu.Unlock()
		conn := &Conn{id: id, net: socket, gateway: gateway, jobs: make(chan job, 1024),
			rand: rand.New(rand.NewSource(script.Seed + int64(id))), closed: make(chan struct{})}
		go conn.serve()
	}
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "fake-gateway: "+format+"\n", args...)
	os.Exit(1)
}

// Each line of standard input is a JSON array of steps for the newest ready connection.
func (g *Gateway) readControl() {
	scanner := bufio.NewScanner(os.Stdin)
	scanner.Buffer(make([]byte, 1<<20), 1<<20)
	for scanner.Scan() {
		var steps []Step
		if err := json.Unmarshal(scanner.Bytes(), &steps); err != nil {
			g.recorder.write(map[string]interface{}{"event": "error", "text": "control: " + err.Error()})
			continue
		}
		g.mu.Lock()
		conn := g.ready
		g.mu.Unlock()
		if conn == nil {
			g.recorder.write(map[string]interface{}{"event": "error", "text": "control: no ready connection"})
			continue
		}
		conn.enqueue(job{steps: steps})
	}
	// The test is gone.
	os.Exit(0)
}

func (c *Conn) record(entry map[string]interface{}) {
	entry["conn"] = c.id
	c.gateway.recorder.write(entry)
}

func (c *Conn) enqueue(j job) {
	select {
	case c.jobs <- j:
	case <-c.closed:
	}
}

func (c *Conn) closeSocket(event string) {
	c.once.Do(func() {
		close(c.closed)
		c.net.Close()
		c.gateway.mu.Lock()
		if c.holds != nil {
			delete(c.gateway.inUse, *c.holds)
		}
		c.gateway.mu.Unlock()
		c.record(map[string]interface{}{"event": event})
	})
}

// Takes the client id for this connection once no open connection holds it, waiting at
// most inUseGrace; false when it stayed in use.
func (c *Conn) claim(clientID int) bool {
	deadline := time.Now().Add(inUseGrace)
	for {
		c.gateway.mu.Lock()
		if !c.gateway.inUse[clientID] {
			c.gateway.inUse[clientID] = true
			c.holds = &clientID
			c.gateway.mu.Unlock()
			return true
		}
		c.gateway.mu.Unlock()
		if time.Now().After(deadline) {
			return false
		}
		time.Sleep(10 * time.Millisecond)
	}
}

// Refuses the client id as the script says and closes the connection.
func (c *Conn) refuse() {
	script := &c.gateway.script
	if script.Refusal != "eof" {
		text := script.RefusalMessage
		if text == "" {
			text = "Unable to connect as the client id is already in use. Retry with a unique client id."
		}
		c.write(frame([]string{"4", "2", "-1", "326", text, ""}))
	}
	c.closeSocket("refused")
}

func (c *Conn) serve() {
	c.record(map[string]interface{}{"event": "accepted"})
	reader := bufio.NewReader(c.net)
	clientID, err := c.handshake(reader)
	if err != nil {
		c.record(map[string]interface{}{"event": "error", "text": err.Error()})
		c.closeSocket("gateway_closed")
		return
	}
	if clientID == nil {
		return // refused
	}
	go c.writeJobs()
	c.gateway.mu.Lock()
	c.gateway.ready = c
	c.gateway.mu.Unlock()
	if len(c.gateway.script.OnReady) > 0 {
		c.enqueue(job{steps: c.gateway.script.OnReady})
	}
	for {
		fields, raw, err := readMessage(reader)
		if err != nil {
			if errors.Is(err, io.EOF) {
				c.closeSocket("closed")
			} else {
				select {
				case <-c.closed:
				default:
					c.record(map[string]interface{}{"event": "error", "text": err.Error()})
					c.closeSocket("gateway_closed")
				}
			}
			return
		}
		c.record(map[string]interface{}{"event": "message", "fields": fields, "hex": hex.EncodeToString(raw)})
		if steps, found := c.gateway.script.Answers[fields[0]]; found {
			c.enqueue(job{steps: steps, requestID: requestID(fields)})
		}
	}
}

// The request id of a client message: after the message id for the unversioned
// tick-by-tick messages, after the version for the others.
func requestID(fields []string) string {
	index := 2
	if fields[0] == "97" || fields[0] == "98" {
		index = 1
	}
	if index < len(fields) {
		return fields[index]
	}
	return ""
}

// Returns the client id, or nil after a refusal.
func (c *Conn) handshake(reader *bufio.Reader) (*int, error) {
	prefix := make([]byte, 4)
	if _, err := io.ReadFull(reader, prefix); err != nil {
		return nil, fmt.Errorf("reading the API prefix: %w", err)
	}
	if string(prefix) != "API\x00" {
		return nil, fmt.Errorf("bad API prefix %q", prefix)
	}
	body, raw, err := readFrame(reader)
	if err != nil {
		return nil, fmt.Errorf("reading the version range: %w", err)
	}
	c.record(map[string]interface{}{"event": "greeting", "text": string(body),
		"hex": hex.EncodeToString(append(prefix, raw...))})
	if !strings.HasPrefix(string(body), "v") || !strings.Contains(string(body), "..") {
		return nil, fmt.Errorf("bad version range %q", body)
	}
	script := &c.gateway.script
	if err := c.write(frame([]string{strconv.Itoa(script.ServerVersion), script.ServerTime})); err != nil {
		return nil, err
	}
	fields, raw, err := readMessage(reader)
	if err != nil {
		return nil, fmt.Errorf("reading START_API: %w", err)
	}
	c.record(map[string]interface{}{"event": "message", "fields": fields, "hex": hex.EncodeToString(raw)})
	if fields[0] != "71" || len(fields) < 3 {
		return nil, fmt.Errorf("expected START_API, got message %s", fields[0])
	}
	clientID, err := strconv.Atoi(fields[2])
	if err != nil {
		return nil, fmt.Errorf("bad client id %q", fields[2])
	}
	for _, refused := range script.RefuseClientIDs {
		if refused == clientID {
			c.refuse()
			return nil, nil
		}
	}
	if script.RefuseIDsInUse && !c.claim(clientID) {
		c.refuse()
		return nil, nil
	}
	var hello [][]string
	accounts := []string{"15", "1", script.Accounts}
	next := []string{"9", "1", strconv.Itoa(script.NextValidID)}
	if script.NextIDFirst {
		hello = [][]string{next, accounts}
	} else {
		hello = [][]string{accounts, next}
	}
	if err := c.runSteps(script.BeforeReady, ""); err != nil {
		return nil, err
	}
	var out bytes.Buffer
	for _, message := range hello {
		out.Write(frame(message))
	}
	if err := c.write(out.Bytes()); err != nil {
		return nil, err
	}
	return &clientID, nil
}

func (c *Conn) writeJobs() {
	for {
		select {
		case j := <-c.jobs:
			if err := c.runSteps(j.steps, j.requestID); err != nil {
				c.closeSocket("gateway_closed")
				return
			}
		case <-c.closed:
			return
		}
	}
}

// Runs the steps in order; consecutive messages are written as one run of bytes.
func (c *Conn) runSteps(steps []Step, requestID string) error {
	var pending bytes.Buffer
	flush := func() error {
		if pending.Len() == 0 {
			return nil
		}
		err := c.write(pending.Bytes())
		pending.Reset()
		return err
	}
	for _, step := range steps {
		switch {
		case step.Send != nil:
			fields := make([]string, len(step.Send))
			for i, field := range step.Send {
				fields[i] = strings.ReplaceAll(field, "$id", requestID)
			}
			pending.Write(frame(fields))
			if !c.gateway.script.Split {
				if err := flush(); err != nil {
					return err
				}
			}
		case step.Hex != "":
			data, err := hex.DecodeString(step.Hex)
			if err != nil {
				return fmt.Errorf("bad hex step: %w", err)
			}
			pending.Write(data)
		case step.Close:
			if err := flush(); err != nil {
				return err
			}
			c.closeSocket("gateway_closed")
			return errors.New("closed by the script")
		case step.SleepMs > 0:
			if err := flush(); err != nil {
				return err
			}
			time.Sleep(time.Duration(step.SleepMs) * time.Millisecond)
		}
	}
	return flush()
}

// Writes `data`, cut at random points when the script splits writes. A short pause
// between the pieces keeps them in separate segments.
func (c *Conn) write(data []byte) error {
	if !c.gateway.script.Split {
		_, err := c.net.Write(data)
		return err
	}
	for len(data) > 0 {
		n := 1 + c.rand.Intn(len(data))
		if c.rand.Intn(3) == 0 {
			n = 1 + c.rand.Intn(min(len(data), 5))
		}
		if _, err := c.net.Write(data[:n]); err != nil {
			return err
		}
		data = data[n:]
		if len(data) > 0 {
			time.Sleep(200 * time.Microsecond)
		}
	}
	return nil
}

func min(a, b int) int {
	if a < b {
		return a
	}
	return b
}

func frame(fields []string) []byte {
	var body bytes.Buffer
	for _, field := range fields {
		body.WriteString(field)
		body.WriteByte(0)
	}
	out := make([]byte, 4, 4+body.Len())
	binary.BigEndian.PutUint32(out, uint32(body.Len()))
	return append(out, body.Bytes()...)
}

// Reads one frame: its body and all its bytes, the length included.
func readFrame(reader *bufio.Reader) ([]byte, []byte, error) {
	header := make([]byte, 4)
	if _, err := io.ReadFull(reader, header); err != nil {
		return nil, nil, err
	}
	length := binary.BigEndian.Uint32(header)
	if length > maxFrame {
		return nil, nil, fmt.Errorf("frame length %d beyond %d", length, maxFrame)
	}
	body := make([]byte, length)
	if _, err := io.ReadFull(reader, body); err != nil {
		if errors.Is(err, io.EOF) {
			err = io.ErrUnexpectedEOF
		}
		return nil, nil, err
	}
	return body, append(header, body...), nil
}

// Reads one message and splits it into its NUL-terminated fields.
func readMessage(reader *bufio.Reader) ([]string, []byte, error) {
	body, raw, err := readFrame(reader)
	if err != nil {
		return nil, nil, err
	}
	if len(body) == 0 || body[len(body)-1] != 0 {
		return nil, nil, fmt.Errorf("message %q does not end with a NUL", body)
	}
	fields := strings.Split(string(body[:len(body)-1]), "\x00")
	return fields, raw, nil
}
