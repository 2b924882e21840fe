package main

import (
	"context"

	quic "github.com/lucas-clemente/quic-go"
)

type demoWS struct{ c *wsConn }

func (s *server) floodWS(ctx context.Context, c *wsConn) {}

func (s *server) handleTunnel(conn quic.Connection) {
	_ = conn.CloseWithError(1, "tunnel not built yet")
}

type demoQUIC struct{ q *quicSink }

func runDemo(ctx context.Context, symbol string, out interface{}) {}

func (s *server) floodQUIC(ctx context.Context, c *quicControl, q *quicSink) {}
