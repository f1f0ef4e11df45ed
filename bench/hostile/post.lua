-- SPDX-License-Identifier: Apache-2.0
-- A URL-encoded form POST for wrk.
wrk.method = "POST"
wrk.body = "a=12.5&b=0.25"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
