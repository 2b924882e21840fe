package main

import (
	"context"
	"errors"

	quic "github.com/lucas-clemente/quic-go"
)

func (s *server) listenWS(addr string, useTLS bool) (string, error) {
	return "", errors.New("WebSocket endpoints are not built yet")
}

func (s *server) handleTunnel(conn quic.Connection) {
	_ = conn.CloseWithError(1, "tunnel not built yet")
}

type demoQUIC struct{ q *quicSink }

func runDemo(ctx context.Context, symbol string, out interface{}) {}

func (s *server) floodQUIC(ctx context.Context, c *quicControl, q *quicSink) {}
