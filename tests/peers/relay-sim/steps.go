package main

import (
	"context"
	"errors"
	"fmt"
	"strings"
	"sync"
	"time"
)

// errStopSteps ends a script without an error: the connection was closed or silenced.
var errStopSteps = errors.New("steps stopped")

// defaultWaitTimeout bounds a wait_line step that names no timeout.
const defaultWaitTimeout = 10 * time.Second

// stepSink carries out the endpoint-specific actions of a script.
type stepSink interface {
	do(ctx context.Context, st *Step) error
}

// lineLog keeps every control line or text a connection received, so that a step
// can wait for one.
type lineLog struct {
	mu      sync.Mutex
	lines   []string
	changed chan struct{}
}

func newLineLog() *lineLog { return &lineLog{changed: make(chan struct{})} }

func (l *lineLog) add(line string) {
	l.mu.Lock()
	defer l.mu.Unlock()
	l.lines = append(l.lines, line)
	close(l.changed)
	l.changed = make(chan struct{})
}

// wait returns once a received line contains substr.
func (l *lineLog) wait(ctx context.Context, substr string, timeout time.Duration) error {
	deadline := time.NewTimer(timeout)
	defer deadline.Stop()
	for {
		l.mu.Lock()
		for _, line := range l.lines {
			if strings.Contains(line, substr) {
				l.mu.Unlock()
				return nil
			}
		}
		changed := l.changed
		l.mu.Unlock()
		select {
		case <-changed:
		case <-deadline.C:
			return fmt.Errorf("no line containing %q within %v", substr, timeout)
		case <-ctx.Done():
			return errStopSteps
		}
	}
}

func runSteps(ctx context.Context, steps []Step, sink stepSink, lines *lineLog) error {
	for i := range steps {
		st := &steps[i]
		var err error
		switch st.action() {
		case "pause_ms":
			select {
			case <-time.After(time.Duration(*st.PauseMs) * time.Millisecond):
			case <-ctx.Done():
				return errStopSteps
			}
		case "repeat":
			for n := 0; n < *st.Repeat && err == nil; n++ {
				err = runSteps(ctx, st.Steps, sink, lines)
			}
		case "wait_line":
			timeout := defaultWaitTimeout
			if st.TimeoutMs > 0 {
				timeout = time.Duration(st.TimeoutMs) * time.Millisecond
			}
			err = lines.wait(ctx, *st.WaitLine, timeout)
		default:
			err = sink.do(ctx, st)
		}
		if err != nil {
			return err
		}
	}
	return nil
}

// runScript runs a connection's steps and records how they ended.
func runScript(ctx context.Context, rec *recorder, ep string, id int64, steps []Step, sink stepSink, lines *lineLog) {
	err := runSteps(ctx, steps, sink, lines)
	switch {
	case err == nil:
		rec.event(ep, id, "steps_done", nil)
	case errors.Is(err, errStopSteps):
	default:
		rec.event(ep, id, "step_error", fields{"error": err.Error()})
	}
}
