package main

import (
	"context"
	"fmt"
	"os"
	"time"

	"github.com/gorilla/websocket"
)

// floodDepth makes the i-th envelope of a flood: updates cycling over 20 rows a side.
func floodDepth(i int, symbol string) []byte {
	side := "bid"
	if i%2 == 1 {
		side = "ask"
	}
	pos := (i / 2) % 20
	price := 100.0 - float64(pos)*0.01
	if side == "ask" {
		price = 100.01 + float64(pos)*0.01
	}
	return depthBytes(uint64(i+1), symbol, pos, 1, side, price, int64(100+i%900), "ARCA")
}

// floodTick is how often a paced flood lets out the envelopes due so far: small bursts
// keep the rate steady without a sleep per envelope.
const floodTick = 2 * time.Millisecond

// floodPacer holds a flood to a rate in envelopes a second; a rate of 0 means flat out.
type floodPacer struct {
	rate   int
	start  time.Time
	due    int
	ticker *time.Ticker
}

func newFloodPacer(rate int) *floodPacer {
	p := &floodPacer{rate: rate, start: time.Now()}
	if rate > 0 {
		p.ticker = time.NewTicker(floodTick)
	}
	return p
}

// wait returns once the i-th envelope (from 0) is due, false when ctx ends first.
func (p *floodPacer) wait(ctx context.Context, i int) bool {
	for p.rate > 0 && i >= p.due {
		select {
		case <-ctx.Done():
			return false
		case now := <-p.ticker.C:
			p.due = int(now.Sub(p.start).Seconds() * float64(p.rate))
		}
	}
	return true
}

func (p *floodPacer) stop() {
	if p.ticker != nil {
		p.ticker.Stop()
	}
}

// floodReport records and prints how many envelopes a flood sent.
func (s *server) floodReport(ep string, id int64, framing string, sent int, start time.Time) {
	secs := time.Since(start).Seconds()
	f := fields{"framing": framing, "sent": sent, "seconds": secs}
	if secs > 0 {
		f["per_second"] = float64(sent) / secs
	}
	s.rec.event(ep, id, "flood_done", f)
	fmt.Fprintf(os.Stderr, "relay-sim: flood over %s sent %d envelopes in %.3f s\n", framing, sent, secs)
}

func (s *server) floodQUIC(ctx context.Context, c *quicControl, q *quicSink) {
	symbol := subscribedSymbol(c.lines)
	start := time.Now()
	pace := newFloodPacer(s.cfg.floodRate)
	defer pace.stop()
	sent := 0
	for i := 0; i < s.cfg.floodCount && ctx.Err() == nil && pace.wait(ctx, i); i++ {
		payload := floodDepth(i, symbol)
		if s.cfg.floodFraming == "stream" {
			if q.stream(ctx, lengthPrefixed(payload), true) != nil {
				break
			}
		} else if q.conn.SendMessage(payload) != nil {
			break
		}
		sent++
	}
	s.floodReport(c.ep, c.id, s.cfg.floodFraming, sent, start)
}

func (s *server) floodWS(ctx context.Context, c *wsConn) {
	start := time.Now()
	pace := newFloodPacer(s.cfg.floodRate)
	defer pace.stop()
	sent := 0
	for i := 0; i < s.cfg.floodCount && ctx.Err() == nil && pace.wait(ctx, i); i++ {
		if c.write(websocket.BinaryMessage, floodDepth(i, c.symbol)) != nil {
			break
		}
		sent++
	}
	s.floodReport(c.ep, c.id, "websocket", sent, start)
}
