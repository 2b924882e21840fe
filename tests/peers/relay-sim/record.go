package main

import (
	"encoding/json"
	"io"
	"os"
	"sync"
)

// recorder writes one JSON object per line for every event the endpoints see, so a
// test can read what the client sent without parsing log text. Each line is written
// with a single write call; a reader may find a partial last line and should skip it.
type recorder struct {
	mu  sync.Mutex
	out io.Writer
}

func newRecorder(path string) (*recorder, error) {
	if path == "" {
		return &recorder{out: os.Stderr}, nil
	}
	f, err := os.OpenFile(path, os.O_CREATE|os.O_WRONLY|os.O_TRUNC|os.O_APPEND, 0o644)
	if err != nil {
		return nil, err
	}
	return &recorder{out: f}, nil
}

type fields map[string]interface{}

// event records one event of one connection of one endpoint ("quic", "ws", "luld", "tunnel").
func (r *recorder) event(endpoint string, conn int64, event string, extra fields) {
	line := fields{"ep": endpoint, "conn": conn, "event": event}
	for k, v := range extra {
		line[k] = v
	}
	b, err := json.Marshal(line)
	if err != nil {
		return
	}
	b = append(b, '\n')
	r.mu.Lock()
	defer r.mu.Unlock()
	_, _ = r.out.Write(b)
}
