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
	sent := 0
	for i := 0; i < s.cfg.floodCount && ctx.Err() == nil; i++ {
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
	sent := 0
	for i := 0; i < s.cfg.floodCount && ctx.Err() == nil; i++ {
		if c.write(websocket.BinaryMessage, floodDepth(i, c.symbol)) != nil {
			break
		}
		sent++
	}
	s.floodReport(c.ep, c.id, "websocket", sent, start)
}
