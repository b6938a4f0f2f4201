-- bench/signed-echo.yaml's hooks: a key a client, an HMAC-SHA256 over an
-- order's id and body, sent and checked on the echo.
local function key(client) return "key of trader " .. client end

function sign(order, vars, row, client)
  return frameload.hmac_sha256(key(client), string.pack("<I4", order.id) .. order.body)
end

function verify(sig, order, vars, row, client)
  return sig == frameload.hmac_sha256(key(client), string.pack("<I4", order.id) .. order.body)
end
