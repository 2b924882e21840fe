package main

import (
	"net"
	"sync"
)

// silencer sits in front of the QUIC socket and drops every packet to and from the
// peers that a script silenced (or all of them), so that the relay "stops answering"
// the way a dead host does: no close, no reset, just nothing.
type silencer struct {
	net.PacketConn
	mu    sync.Mutex
	all   bool
	peers map[string]bool
}

func newSilencer(conn net.PacketConn, all bool) *silencer {
	return &silencer{PacketConn: conn, all: all, peers: map[string]bool{}}
}

func (s *silencer) silence(peer net.Addr) {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.peers[peer.String()] = true
}

func (s *silencer) silenced(peer net.Addr) bool {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.all || s.peers[peer.String()]
}

func (s *silencer) ReadFrom(p []byte) (int, net.Addr, error) {
	for {
		n, addr, err := s.PacketConn.ReadFrom(p)
		if err != nil || !s.silenced(addr) {
			return n, addr, err
		}
	}
}

func (s *silencer) WriteTo(p []byte, addr net.Addr) (int, error) {
	if s.silenced(addr) {
		return len(p), nil
	}
	return s.PacketConn.WriteTo(p, addr)
}

// SetReadBuffer lets quic-go enlarge the socket's receive buffer through the filter.
func (s *silencer) SetReadBuffer(n int) error {
	if c, ok := s.PacketConn.(*net.UDPConn); ok {
		return c.SetReadBuffer(n)
	}
	return nil
}
