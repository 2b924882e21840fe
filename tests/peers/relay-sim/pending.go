package main

import (
	"context"
)

type demoWS struct{ c *wsConn }

func (s *server) floodWS(ctx context.Context, c *wsConn) {}

type demoQUIC struct{ q *quicSink }

func runDemo(ctx context.Context, symbol string, out interface{}) {}

func (s *server) floodQUIC(ctx context.Context, c *quicControl, q *quicSink) {}
