package main

import (
	"context"
	"fmt"
	"hash/fnv"
	"math"
	"math/rand"
	"strings"
	"time"

	"github.com/gorilla/websocket"
)

// The demo market: a synthetic book for whatever symbol the viewer subscribes to.
// Twenty price levels a side, each quoted by two market centres (so 40 rows a side,
// at positions 0..39), a mid price that walks in ticks, trades at the touch with the
// day's volume and VWAP after each, contract texts, a LULD band and now and then a
// depth status line.

const (
	demoLevels      = 20
	demoRowsPerLvl  = 2
	demoTick        = 0.01
	demoDepthEvery  = 40 * time.Millisecond
	demoTradeEvery  = 400 * time.Millisecond
	demoStatusEvery = 45 * time.Second
	demoBandEvery   = 30 * time.Second
	demoPingEvery   = 15 * time.Second
	demoBandPercent = 0.05
	demoSettle      = 100 * time.Millisecond
)

var demoCentres = []string{"ARCA", "NSDQ", "BATS", "EDGX", "IEX", "NYSE", "MEMX", "AMEX"}

// demoOut is where the demo's messages go on one connection.
type demoOut interface {
	// envelope sends one envelope; large ones (the snapshot) need a reliable framing.
	envelope(payload []byte, large bool) error
	// ping sends the relay's keep-alive text, where the transport has one.
	ping() error
	// luldWanted tells whether the client asked for LULD bands in the stream.
	luldWanted() bool
}

func (d demoQUIC) envelope(payload []byte, large bool) error {
	if large {
		return d.q.stream(context.Background(), lengthPrefixed(payload), true)
	}
	return d.q.datagram(payload)
}
func (d demoQUIC) ping() error      { return nil }
func (d demoQUIC) luldWanted() bool { return linesHaveAction(d.lines, "subscribe_luld") }

func (d demoWS) envelope(payload []byte, _ bool) error {
	return d.c.write(websocket.BinaryMessage, payload)
}
func (d demoWS) ping() error      { return d.c.write(websocket.TextMessage, []byte(`{"type":"Ping"}`)) }
func (d demoWS) luldWanted() bool { return linesHaveAction(d.c.lines, "subscribe_luld") }

type demoQUIC struct {
	q     *quicSink
	lines *lineLog
}

type demoWS struct{ c *wsConn }

func linesHaveAction(lines *lineLog, action string) bool {
	lines.mu.Lock()
	defer lines.mu.Unlock()
	for _, l := range lines.lines {
		if lineAction(l) == action {
			return true
		}
	}
	return false
}

type demoRow struct {
	exchange string
	price    float64
	size     int64
}

type demoMarket struct {
	symbol         string
	rng            *rand.Rand
	basePrice      float64
	mid            float64 // in ticks
	bids, asks     [demoLevels * demoRowsPerLvl]demoRow
	volume, notion float64
	seq            seqCounter
}

// demoBasePrice is the symbol's opening price, the same on every connection.
func demoBasePrice(symbol string) float64 {
	h := fnv.New32a()
	_, _ = h.Write([]byte(strings.ToUpper(symbol)))
	return 2 + float64(h.Sum32()%19800)/100
}

func newDemoMarket(symbol string) *demoMarket {
	m := &demoMarket{symbol: symbol, rng: rand.New(rand.NewSource(time.Now().UnixNano())), basePrice: demoBasePrice(symbol)}
	m.mid = math.Round(m.basePrice / demoTick)
	for i := range m.bids {
		m.bids[i] = demoRow{exchange: demoCentres[m.rng.Intn(len(demoCentres))], size: m.lotSize()}
		m.asks[i] = demoRow{exchange: demoCentres[m.rng.Intn(len(demoCentres))], size: m.lotSize()}
	}
	m.reprice()
	return m
}

func (m *demoMarket) lotSize() int64 { return int64(1+m.rng.Intn(40)) * 100 }

// reprice sets every row's price from the mid: level k of the bid side is k ticks
// below the best bid, and the ask side mirrors it above the best ask.
func (m *demoMarket) reprice() {
	for i := range m.bids {
		level := float64(i / demoRowsPerLvl)
		m.bids[i].price = round2((m.mid - 1 - level) * demoTick)
		m.asks[i].price = round2((m.mid + 1 + level) * demoTick)
	}
}

func round2(v float64) float64 { return math.Round(v*100) / 100 }

func (m *demoMarket) depth(position, operation int, side string, row demoRow) []byte {
	return depthBytes(m.seq.take(), m.symbol, position, operation, side, row.price, row.size, row.exchange)
}

func (m *demoMarket) snapshot() []byte {
	list := func(rows []demoRow, side string) []interface{} {
		out := make([]interface{}, len(rows))
		for i, r := range rows {
			out[i] = []interface{}{i, side, r.price, r.size, r.exchange}
		}
		return out
	}
	return envelopeBytes(m.seq.take(), "snapshot", "symbol", m.symbol,
		"bids", list(m.bids[:], "bid"), "asks", list(m.asks[:], "ask"))
}

func (m *demoMarket) band() (up, down float64) {
	ref := m.mid * demoTick
	return round2(ref * (1 + demoBandPercent)), round2(ref * (1 - demoBandPercent))
}

// step makes the next few envelopes of the market's life: mostly size changes, now
// and then a move of the mid that reprices the whole book.
func (m *demoMarket) step() [][]byte {
	if m.rng.Intn(25) == 0 {
		m.mid += float64(m.rng.Intn(3) - 1)
		m.reprice()
		out := make([][]byte, 0, 2*len(m.bids))
		for i := range m.bids {
			out = append(out, m.depth(i, 1, "bid", m.bids[i]), m.depth(i, 1, "ask", m.asks[i]))
		}
		return out
	}
	side, rows := "bid", &m.bids
	if m.rng.Intn(2) == 0 {
		side, rows = "ask", &m.asks
	}
	// Changes cluster near the touch, as in a real book.
	i := int(math.Abs(m.rng.NormFloat64()) * 8)
	if i >= len(rows) {
		i = len(rows) - 1
	}
	rows[i].size = m.lotSize()
	if m.rng.Intn(6) == 0 {
		rows[i].exchange = demoCentres[m.rng.Intn(len(demoCentres))]
	}
	return [][]byte{m.depth(i, 1, side, rows[i])}
}

func (m *demoMarket) trade(now time.Time) [][]byte {
	row := m.bids[0]
	if m.rng.Intn(2) == 0 {
		row = m.asks[0]
	}
	size := int64(1+m.rng.Intn(20)) * 10
	m.volume += float64(size)
	m.notion += float64(size) * row.price
	return [][]byte{
		envelopeBytes(m.seq.take(), "trade", "symbol", m.symbol, "time", now.UTC().Format("15:04:05"),
			"price", row.price, "size", size, "exchange", demoCentres[m.rng.Intn(len(demoCentres))]),
		envelopeBytes(m.seq.take(), "rt_volume", "symbol", m.symbol, "total_volume", m.volume,
			"vwap", round2(m.notion/m.volume)),
	}
}

func (m *demoMarket) luld() []byte {
	up, down := m.band()
	return envelopeBytes(m.seq.take(), "luld", "symbol", m.symbol, "limit_up", up, "limit_down", down, "indicator", nil)
}

func (m *demoMarket) status(text string) []byte {
	return envelopeBytes(m.seq.take(), "depth_status", "symbol", m.symbol, "message", text)
}

// runDemo plays the market on one connection until it ends.
func runDemo(ctx context.Context, symbol string, out demoOut) {
	m := newDemoMarket(symbol)
	send := func(payloads [][]byte, large bool) bool {
		for _, p := range payloads {
			if out.envelope(p, large) != nil {
				return false
			}
		}
		return true
	}
	info := envelopeBytes(m.seq.take(), "contract_info", "symbol", symbol,
		"long_name", symbol+" Demo Holdings Inc.", "industry", "Technology", "category", "Software")
	if !send([][]byte{info, m.snapshot()}, true) || !send([][]byte{m.status("Demo market: synthetic data")}, false) {
		return
	}
	// Let the snapshot's stream land before the datagrams that change it.
	select {
	case <-ctx.Done():
		return
	case <-time.After(demoSettle):
	}
	luldSent := false
	depth := time.NewTicker(demoDepthEvery)
	defer depth.Stop()
	nextTrade := time.Now()
	nextStatus := time.Now().Add(demoStatusEvery)
	nextBand := time.Now()
	nextPing := time.Now().Add(demoPingEvery)
	for {
		select {
		case <-ctx.Done():
			return
		case now := <-depth.C:
			batch := m.step()
			if now.After(nextTrade) {
				batch = append(batch, m.trade(now)...)
				nextTrade = now.Add(time.Duration(m.rng.Int63n(int64(2 * demoTradeEvery))))
			}
			if out.luldWanted() && (!luldSent || now.After(nextBand)) {
				batch = append(batch, m.luld())
				luldSent, nextBand = true, now.Add(demoBandEvery)
			}
			if now.After(nextStatus) {
				batch = append(batch, m.status(fmt.Sprintf("Depth feed OK (%d centres)", len(demoCentres))))
				nextStatus = now.Add(demoStatusEvery)
			}
			if !send(batch, false) {
				return
			}
			if now.After(nextPing) {
				if out.ping() != nil {
					return
				}
				nextPing = now.Add(demoPingEvery)
			}
		}
	}
}

// runDemoLuld serves the LULD band endpoint in demo mode: the band at subscribe, again
// every so often, and the relay's Ping texts.
func runDemoLuld(ctx context.Context, c *wsConn) {
	m := newDemoMarket(c.symbol)
	band := time.NewTicker(demoBandEvery)
	defer band.Stop()
	ping := time.NewTicker(demoPingEvery)
	defer ping.Stop()
	for sendBand := true; ; {
		if sendBand {
			up, down := m.band()
			text := fmt.Sprintf(`{"type":"Luld","data":{"symbol":%q,"limit_up":%.2f,"limit_down":%.2f}}`, c.symbol, up, down)
			if c.write(websocket.TextMessage, []byte(text)) != nil {
				return
			}
		}
		select {
		case <-ctx.Done():
			return
		case <-band.C:
			m.mid += float64(m.rng.Intn(21) - 10)
			sendBand = true
		case <-ping.C:
			if c.write(websocket.TextMessage, []byte(`{"type":"Ping"}`)) != nil {
				return
			}
			sendBand = false
		}
	}
}
