-- Signatures of the order desk (server.py): HMAC-SHA256 keyed by the
-- trader's key, a column of the scenario's CSV file that is never sent.

-- An order's sig: over its id (4 bytes, little-endian) and its body.
function sign(order, vars, row, client)
  return frameload.hmac_sha256(row.key, string.pack("<I4", order.id) .. order.body)
end

-- An answer's sig: over "accepted" and the id.
function verify(sig, accepted, vars, row, client)
  return sig == frameload.hmac_sha256(row.key, "accepted" .. string.pack("<I4", accepted.id))
end
