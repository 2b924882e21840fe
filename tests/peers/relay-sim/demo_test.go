package main

import (
	"encoding/binary"
	"encoding/json"
	"testing"
	"time"

	"github.com/gorilla/websocket"
	"github.com/vmihailenco/msgpack/v5"
)

func demoMode(c *config) {
	c.mode = "demo"
	c.wssAddr = "127.0.0.1:0"
}

func TestDemoOverQUICStartsWithContractAndSnapshotThenStreams(t *testing.T) {
	sim := startSim(t, `{}`, demoMode)
	conn := sim.dial(relayALPN, nil)
	str, _, _ := authenticate(t, conn, "")
	_, _ = str.Write([]byte(`{"action":"subscribe","symbol":"TSLA"}` + "\n" + `{"action":"subscribe_luld","symbol":"TSLA"}` + "\n"))

	info := decodeMap(t, readUni(t, conn)[4:])
	snap := decodeMap(t, readUni(t, conn)[4:])
	if info["type"] != "contract_info" || !isInt(info["seq"], 1) || snap["type"] != "snapshot" || !isInt(snap["seq"], 2) {
		t.Fatalf("first envelopes %v %v", info["type"], snap["type"])
	}
	bids, asks := snap["bids"].([]interface{}), snap["asks"].([]interface{})
	if len(bids) != demoLevels*demoRowsPerLvl || len(asks) != len(bids) {
		t.Fatalf("snapshot of %d bids and %d asks", len(bids), len(asks))
	}
	bestBid, bestAsk := bids[0].([]interface{})[2].(float64), asks[0].([]interface{})[2].(float64)
	if bestBid >= bestAsk || snap["symbol"] != "TSLA" {
		t.Errorf("crossed or foreign book: %v / %v for %v", bestBid, bestAsk, snap["symbol"])
	}

	// Datagrams may be dropped by a busy receiver, so seq only has to rise.
	seen := map[string]bool{}
	last := uint64(2)
	deadline := time.Now().Add(5 * time.Second)
	for !(seen["depth"] && seen["luld"] && seen["depth_status"]) && time.Now().Before(deadline) {
		d, err := conn.ReceiveMessage()
		if err != nil {
			t.Fatal(err)
		}
		m := decodeMap(t, d)
		seq, _ := m["seq"].(uint64)
		if small, ok := m["seq"].(int64); ok {
			seq = uint64(small)
		}
		if seq <= last {
			t.Fatalf("seq %v after %d", m["seq"], last)
		}
		last = seq
		seen[m["type"].(string)] = true
	}
	if !seen["depth"] || !seen["luld"] || !seen["depth_status"] {
		t.Errorf("in five seconds only %v", seen)
	}
}

func TestDemoOverWebSocketAndLuldEndpoint(t *testing.T) {
	sim := startSim(t, `{}`, demoMode)
	conn, _, err := sim.dialWS(t, "/api/ws/l2")
	if err != nil {
		t.Fatal(err)
	}
	_ = conn.WriteMessage(websocket.TextMessage, []byte(`{"action":"subscribe","symbol":"AAPL"}`))
	var kinds []string
	for len(kinds) < 4 {
		kind, data, err := conn.ReadMessage()
		if err != nil {
			t.Fatal(err)
		}
		if kind == websocket.BinaryMessage {
			kinds = append(kinds, decodeMap(t, data)["type"].(string))
		}
	}
	if kinds[0] != "contract_info" || kinds[1] != "snapshot" || kinds[2] != "depth_status" || kinds[3] != "depth" {
		t.Errorf("first envelopes %v", kinds)
	}

	luld, _, err := sim.dialWS(t, "/api/ws/luld")
	if err != nil {
		t.Fatal(err)
	}
	_ = luld.WriteMessage(websocket.TextMessage, []byte(`{"action":"subscribe","symbol":"AAPL"}`))
	_, data, err := luld.ReadMessage()
	var band struct {
		Type string
		Data struct {
			LimitUp   float64 `json:"limit_up"`
			LimitDown float64 `json:"limit_down"`
		}
	}
	if err != nil || json.Unmarshal(data, &band) != nil || band.Type != "Luld" || band.Data.LimitUp <= band.Data.LimitDown {
		t.Errorf("band text %q, %v", data, err)
	}
}

func TestFloodSendsEveryEnvelopeInOrder(t *testing.T) {
	t.Run("streams beyond the stream limit", func(t *testing.T) {
		sim := startSim(t, `{}`, func(c *config) { c.mode, c.floodFraming, c.floodCount = "flood", "stream", 300 })
		conn := sim.dial(relayALPN, nil)
		str, _, _ := authenticate(t, conn, "")
		_, _ = str.Write([]byte(`{"action":"subscribe","symbol":"F"}` + "\n"))
		for i := 1; i <= 300; i++ {
			data := readUni(t, conn)
			if m := decodeMap(t, data[4:]); binary.BigEndian.Uint32(data) != uint32(len(data)-4) || !isInt(m["seq"], int64(i)) {
				t.Fatalf("stream %d: %v", i, m)
			}
		}
		sim.waitEvent("flood_done", map[string]interface{}{"sent": float64(300), "framing": "stream"})
	})
	t.Run("datagrams", func(t *testing.T) {
		sim := startSim(t, `{}`, func(c *config) { c.mode, c.floodCount = "flood", 500 })
		conn := sim.dial(relayALPN, nil)
		str, _, _ := authenticate(t, conn, "")
		_, _ = str.Write([]byte(`{"action":"subscribe","symbol":"F"}` + "\n"))
		// Datagrams may be lost (quic-go keeps 128); those that come are distinct and in range.
		got := make(chan uint64, 500)
		go func() {
			for {
				d, err := conn.ReceiveMessage()
				if err != nil {
					return
				}
				var m struct {
					Seq uint64 `msgpack:"seq"`
				}
				_ = msgpack.Unmarshal(d, &m)
				got <- m.Seq
			}
		}()
		seen := map[uint64]bool{}
		for quiet := false; !quiet && len(seen) < 500; {
			select {
			case seq := <-got:
				if seq < 1 || seq > 500 || seen[seq] {
					t.Fatalf("seq %d", seq)
				}
				seen[seq] = true
			case <-time.After(300 * time.Millisecond):
				quiet = true
			}
		}
		if len(seen) == 0 {
			t.Fatal("no datagram arrived")
		}
		sim.waitEvent("flood_done", map[string]interface{}{"sent": float64(500), "framing": "datagram"})
	})
	t.Run("websocket", func(t *testing.T) {
		sim := startSim(t, `{}`, func(c *config) { c.mode, c.floodCount, c.wssAddr = "flood", 1000, "127.0.0.1:0" })
		conn, _, err := sim.dialWS(t, "/api/ws/l2")
		if err != nil {
			t.Fatal(err)
		}
		_ = conn.WriteMessage(websocket.TextMessage, []byte(`{"action":"subscribe","symbol":"F"}`))
		for i := 1; i <= 1000; i++ {
			_, data, err := conn.ReadMessage()
			if err != nil {
				t.Fatal(err)
			}
			if m := decodeMap(t, data); !isInt(m["seq"], int64(i)) || m["type"] != "depth" {
				t.Fatalf("message %d: %v", i, m)
			}
		}
		sim.waitEvent("flood_done", map[string]interface{}{"sent": float64(1000), "framing": "websocket"})
	})
}

func TestFloodRateSpreadsTheEnvelopesOverTime(t *testing.T) {
	// 1,000 envelopes at 2,000 a second take about half a second; flat out they take a few ms.
	sim := startSim(t, `{}`, func(c *config) {
		c.mode, c.floodCount, c.floodRate, c.wssAddr = "flood", 1000, 2000, "127.0.0.1:0"
	})
	conn, _, err := sim.dialWS(t, "/api/ws/l2")
	if err != nil {
		t.Fatal(err)
	}
	start := time.Now()
	_ = conn.WriteMessage(websocket.TextMessage, []byte(`{"action":"subscribe","symbol":"F"}`))
	var halfway time.Duration
	for i := 1; i <= 1000; i++ {
		_, data, err := conn.ReadMessage()
		if err != nil {
			t.Fatal(err)
		}
		if m := decodeMap(t, data); !isInt(m["seq"], int64(i)) {
			t.Fatalf("message %d: %v", i, m)
		}
		if i == 500 {
			halfway = time.Since(start)
		}
	}
	took := time.Since(start)
	if took < 350*time.Millisecond || took > 5*time.Second || halfway < 150*time.Millisecond {
		t.Errorf("1000 envelopes at 2000/s took %v, the first 500 %v", took, halfway)
	}
	sim.waitEvent("flood_done", map[string]interface{}{"sent": float64(1000), "framing": "websocket"})
}
